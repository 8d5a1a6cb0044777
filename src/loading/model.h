// Flow records seen through one interface, and the lookup of a flow by name.
//
// There is one Model per catalogue flow (catalogue.h); a Model is a new, empty
// record of its flow and only selects the flow: Create decodes a message's
// rows JSON into records of that flow and inserts them into its table in one
// transaction (see save.h for the rules).
//
// Models are immutable; safe to use from any thread.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "loading/catalogue.h"
#include "loading/db.h"

namespace voltarine::loading {

class Model {
 public:
  virtual ~Model() = default;
  virtual const FlowRecord& Record() const = 0;
  // Decodes jsonBody and inserts its rows in one transaction; on any failure
  // nothing of the message is stored and the error is returned. alongside, when
  // given, runs while the server executes the inserts (Db::ExecTransaction).
  [[nodiscard]] virtual Status Create(std::string_view jsonBody, Db& db,
                                      const WhileExecuting& alongside = {}) const = 0;
};

// One new, empty record of each of the 59 flows, in catalogue order.
std::vector<std::unique_ptr<Model>> getSliceOfModels();

// A new, empty record of the flow named exactly modelName; nullptr (after
// writing "<name> message is not accounted for" to standard output) when the
// name is outside the catalogue.
std::unique_ptr<Model> getModelByName(std::string_view modelName);

}  // namespace voltarine::loading
