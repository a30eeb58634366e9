// Entry point of preparation: replica.sqlite and vault.sqlite built from a
// dataset's original.sqlite, the dataset then marked ready (filled by the
// pseudonymization module).
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "store/dataset.hpp"
#include "store/meta.hpp"

namespace kivo::pseudo {

struct ReplicaReport {
  store::Audit audit;              // all 0 in a dataset that is not protected
  uint64_t tokenized_values = 0;   // distinct values given tokens in identifier columns
  uint64_t free_text_columns = 0;  // free-text columns found
  uint64_t text_replacements = 0;  // identifiers replaced inside text
  bool text_model = false;         // the token-classification model took part
  bool operator==(const ReplicaReport&) const = default;
};

// Prepares `dataset` from its Meta as it stands in memory; a dataset without
// tables fails with "the dataset has no tables yet". meta.json is saved with
// ready false before the vault is replaced (when it was ready), and with
// ready true, the free-text columns and the audit once the replica and the
// vault are complete.
Result<ReplicaReport> build_replica(store::Dataset& dataset);

}  // namespace kivo::pseudo
