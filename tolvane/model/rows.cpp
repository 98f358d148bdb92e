/*
 * Takes an id from GenID for rows still lacking one.
 */
#include "model/rows.hpp"

#include "model/id.hpp"

namespace model {

void Model::BeforeCreate() {
  if (ID <= ZeroID) ID = GenID();
}

}  // namespace model
