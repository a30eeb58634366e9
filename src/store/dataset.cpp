#include "store/dataset.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"

namespace kivo::store {

namespace {

constexpr size_t kSlugLength = 40;

// With kUri a path beginning "file:" would be read as a URI: the path is made
// absolute first, so it never is.
Result<sql::Database> open_for_attach(const Path& file, int flags) {
  std::error_code ec;
  Path absolute = std::filesystem::absolute(file, ec);
  if (ec) return fail(ec.message());
  return sql::Database::open(absolute, flags | sql::kUri);
}

}  // namespace

std::string dataset_slug(std::string_view name) {
  std::string slug;
  bool pending_dash = false;  // a run of "-" seen since the last kept character
  for (size_t i = 0; i < name.size();) {
    char32_t cp = utf8::next(name, i);
    char c;
    if (is_ascii_alnum(cp)) {
      c = static_cast<char>(ascii_lower(cp));
    } else {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !slug.empty()) slug += '-';
    pending_dash = false;
    slug += c;
    // Nothing past the cut can change the slug.
    if (slug.size() >= kSlugLength) break;
  }
  slug.resize(std::min(slug.size(), kSlugLength));
  return slug.empty() ? "data" : slug;
}

Result<Path> create_dataset(const Path& data_folder, std::string_view name) {
  auto dataset = Dataset::create(data_folder, name);
  if (!dataset) return fail(std::move(dataset.error()));
  return dataset->folder();
}

Result<Dataset> Dataset::open(const Path& folder) {
  auto meta = load_meta(folder);
  if (!meta) return fail(std::move(meta.error()));
  return Dataset(folder, std::move(*meta));
}

Result<Dataset> Dataset::create(const Path& data_folder, std::string_view name) {
  const std::string base = dataset_slug(name);
  if (auto ok = platform::make_folders(data_folder); !ok) return fail(ok.error());

  std::string id;
  Path folder;
  for (uint64_t n = 1;; ++n) {
    id = n == 1 ? base : fmt::format("{}-{}", base, n);
    folder = data_folder / id;
    // An entry whose attributes can be read blocks the name; one that cannot
    // (a dangling link, say) is caught by the exclusive create.
    if (platform::entry_exists(folder)) continue;
    auto made = platform::make_folder(folder);
    if (!made) return fail(made.error());
    if (*made) break;
  }

  Meta meta;
  meta.id = id;
  meta.name = std::string(name);
  meta.created = platform::local_time("%Y-%m-%d %H:%M");
  Dataset dataset(std::move(folder), std::move(meta));
  if (auto ok = dataset.save_meta(); !ok) return fail(ok.error());
  return dataset;
}

Result<> Dataset::save_meta() const {
  return store::save_meta(folder_, meta_);
}

Result<sql::Database> Dataset::open_original(Access access) const {
  const Path file = original_path(folder_);
  if (platform::is_stream_or_device(file)) return fail("unable to open database file");
  auto db = access == Access::Read
                ? sql::Database::open(file, sql::kReadOnly | sql::kNoMutex)
                : open_for_attach(file, sql::kReadWrite | sql::kCreate | sql::kNoMutex);
  if (!db) return db;
  db->deny_quoted_strings();
  return db;
}

std::vector<Meta> list_datasets(const Path& data_folder, const std::vector<std::string>& entries) {
  std::vector<Meta> found;
  for (const std::string& entry : entries) {
    if (auto meta = load_meta(data_folder / entry)) found.push_back(std::move(*meta));
  }
  return found;
}

bool dataset_order(const Meta& a, const Meta& b) {
  // The fixed form of `created` makes byte order the order of time.
  if (a.created != b.created) return a.created > b.created;
  return unicode::to_lower(a.name) < unicode::to_lower(b.name);
}

}  // namespace kivo::store
