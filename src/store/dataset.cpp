#include "store/dataset.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"

namespace kivo::store {

namespace {

constexpr size_t kSlugLength = 40;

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
  if (auto ok = save_meta(folder, meta); !ok) return fail(ok.error());
  return folder;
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
