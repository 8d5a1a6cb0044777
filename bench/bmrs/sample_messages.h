// Typical BMRS push messages for the benchmarks: XML documents of 1-5 KB
// (a flow's records with their fields), and the MESSAGE frames a broker
// wraps them in.
#pragma once

#include <cstddef>
#include <string>

namespace voltarine::bmrs::bench {

// An XML body of about `records` records (each about 180 bytes).
inline std::string SampleBody(std::size_t records, std::size_t seed) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<msg><header><msgid>" + std::to_string(seed) +
                    "</msgid><type>PN</type><created>2021-06-17 11:15:30</created></header><body>";
  for (std::size_t i = 0; i < records; ++i) {
    xml += "<row><bmu>T_DRAXX-" + std::to_string((seed + i) % 7) +
           "</bmu><sd>2021-06-17</sd><sp>23</sp><ts>2021-06-17 11:00:00</ts><vp>" + std::to_string(400 + i) +
           ".000</vp><te>2021-06-17 11:30:00</te><ve>" + std::to_string(410 + i) + ".000</ve></row>";
  }
  return xml + "</body></msg>";
}

// The MESSAGE frame an ActiveMQ broker sends for one delivery.
inline std::string SampleMessageFrame(const std::string& body, std::size_t n) {
  std::string id = "ID:broker-41299-1797311958199-1:1:1:1:" + std::to_string(n);
  return "MESSAGE\nexpires:0\ndestination:/topic/bmrsTopic\nsubscription:client-1\npriority:4\ntype:PN\n"
         "message-id:" + id + "\npersistent:true\ntimestamp:1623924930000\nack:ID\\cvm-41299-" +
         std::to_string(n) + "\n\n" + body + std::string(1, '\0');
}

}  // namespace voltarine::bmrs::bench
