"""Where the campaign's messages ended up, read from outside the program.

  flow tables   rows whose subject ends in a campaign token, grouped by token
                and "MessageId", with the earliest "CreatedAt" (BMRS)
  dataset tables  the iris schema's rows whose source_file holds a campaign
                token, grouped by token and message_id, with the earliest
                received_at (IRIS)
  ledger        voltarine_ingested: message_id (the whole id, kept beside
                the key of a long one), flow, stored_at
  quarantine    voltarine_rejected: each row's token (found in the first 8 KiB
                of its body, else in its headers: a reused id's headers hold
                its owner's token), message_id, reason, body_length
  subscriber    the payloads received: the messageId and token of each
  broker        what the broker still holds for the program's subscription

A table that does not exist reads as None. Times are seconds since 1970.
"""
import json
import re
from collections import defaultdict

import chaos_messages


class Findings:
    def __init__(self, pg, db, tag):
        self.pg, self.db, self.tag = pg, db, tag
        self.token_re = re.compile(re.escape(tag) + r"-\d+")

    def q(self, sql):
        out = self.pg.query(sql, self.db)
        return [line.split("|") for line in out.splitlines()] if out else []

    def exists(self, table):
        return self.q(f"SELECT to_regclass('{table}') IS NOT NULL")[0][0] == "t"

    def flow_rows(self):
        """{token: [(message id, rows, first CreatedAt)]}, over every flow the
        campaign publishes."""
        out = defaultdict(list)
        pattern = f"({self.tag}-[0-9]+)$"
        for flow in sorted(set(chaos_messages.GOOD_FLOWS) | {"FREQ"}):
            if not self.exists(f'"{flow}"'):
                continue
            for token, mid, rows, created in self.q(
                    f'SELECT substring(subject from \'{pattern}\'), "MessageId", count(*),'
                    f' extract(epoch from min("CreatedAt")) FROM "{flow}"'
                    f" WHERE subject LIKE '%{self.tag}-%' GROUP BY 1, 2"):
                out[token].append((mid, int(rows), float(created)))
        return dict(out)

    def dataset_rows(self):
        """{token: [(message id, rows, first received_at)]}, over every table
        of the iris schema."""
        tables = self.q("SELECT table_name FROM information_schema.tables"
                        " WHERE table_schema = 'iris' ORDER BY 1")
        if not tables:
            return {}
        pattern = f"({self.tag}-[0-9]+)"
        union = " UNION ALL ".join(
            f"SELECT source_file, message_id, received_at FROM iris.\"{name}\""
            f" WHERE source_file LIKE '%{self.tag}-%'" for (name,) in tables)
        out = defaultdict(list)
        for token, mid, rows, stored in self.q(
                f"SELECT substring(source_file from '{pattern}'), coalesce(message_id, ''), count(*),"
                f" extract(epoch from min(received_at)) FROM ({union}) AS stored GROUP BY 1, 2"):
            out[token].append((mid, int(rows), float(stored)))
        return dict(out)

    def ledger(self):
        """{message id: (flow, stored_at)}; None when there is no ledger."""
        if not self.exists("voltarine_ingested"):
            return None
        return {mid: (flow, float(at)) for mid, flow, at in self.q(
            "SELECT coalesce(full_message_id, message_id), coalesce(flow, ''), extract(epoch from stored_at)"
            " FROM voltarine_ingested")}

    def quarantine(self):
        """[(token or '', message id, reason, body_length)]; None when there is
        no quarantine table."""
        if not self.exists("voltarine_rejected"):
            return None
        pattern = f"({self.tag}-[0-9]+)"
        rows = self.q(
            f"SELECT coalesce(substring(encode(substring(body from 1 for 8192), 'escape') from '{pattern}'),"
            f" substring(headers::text from '{pattern}'), ''),"
            " coalesce(message_id, ''), replace(replace(coalesce(reason, ''), '|', '/'), E'\\n', ' '),"
            " coalesce(body_length, -1) FROM voltarine_rejected ORDER BY received_at")
        return [(token, mid, reason, int(length)) for token, mid, reason, length in rows]

    def subscriber(self, payloads):
        """[(message ids, tokens)] per payload; a payload that is not the rows
        JSON counts with no message id."""
        out = []
        for text in payloads:
            try:
                rows = json.loads(text)
                ids = {str(r.get("messageId", "")) for r in rows}
            except (ValueError, AttributeError):
                ids = set()
            out.append((ids, set(self.token_re.findall(text))))
        return out

    def held(self, frames):
        """Tokens of the frames the broker still held (from their header or body)."""
        out = []
        for mid, headers, body in frames:
            found = headers.get(chaos_messages.TOKEN_HEADER) or \
                next(iter(self.token_re.findall(body[:8192].decode("utf-8", "replace"))), "?")
            out.append((mid, found))
        return out
