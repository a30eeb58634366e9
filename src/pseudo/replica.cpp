// Entry point the pseudonymization module fills; until then only an empty dataset is answered.
#include "pseudo/replica.hpp"

namespace kivo::pseudo {

Result<ReplicaReport> build_replica(const std::filesystem::path& dataset_folder) {
  auto meta = store::load_meta(dataset_folder);
  if (!meta) return std::unexpected(meta.error());
  if (meta->tables.empty()) return fail("the dataset has no tables yet");
  return fail("preparing datasets is not available in this build");
}

}  // namespace kivo::pseudo
