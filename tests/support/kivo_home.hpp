// A test fixture with a KIVO_HOME of its own: a fresh temporary folder that
// the variable names for the length of one test, and helpers that write and
// change datasets below its data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "store/meta.hpp"
#include "support/dataset_fixture.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {

class KivoHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return home_.path() / "data"; }
  std::filesystem::path dataset(std::string_view id) const { return data() / std::string(id); }
  void write(std::string_view id, const FixtureDataset& d) const { write_dataset(dataset(id), d); }

  // Changes a written dataset's meta.json record.
  template <class Change>
  void change_meta(std::string_view id, Change change) const {
    auto meta = store::load_meta(dataset(id));
    ASSERT_TRUE(meta.has_value());
    change(*meta);
    ASSERT_TRUE(store::save_meta(dataset(id), *meta).has_value());
  }

  TempFolder home_;
  ScopedEnv env_{"KIVO_HOME", home_.path().string()};
};

}  // namespace kivo::testing
