// Crafted bundle archives for tests and benchmarks: any names, any entry
// kinds, gzip or plain, so every refusal of Extract can be shown.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace zevra::pkgbundle::testing {

struct Entry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content{};  // a file's bytes; a link's target
  Kind kind = kFile;
  // A file's size as the header states it; -1: the content's.
  int64_t size = -1;
};

// A description with the given format, for module "nas", Debian bookworm on
// amd64, carrying wsdd2.
inline std::string metaJSON(int format = 1, const std::string& suite = "bookworm") {
  return "{\"format\":" + std::to_string(format) +
         ",\"module\":\"nas\",\"packages\":[\"wsdd2\"],\"suite\":\"" + suite +
         "\",\"components\":[\"main\"],\"arch\":\"amd64\",\"origin\":\"test\"}";
}

// The entries of a well-formed bundle.
inline std::vector<Entry> goodEntries() {
  return {{"bundle.json", metaJSON()},
          {"repo/dists/bookworm/InRelease", "Origin: Debian\nCodename: bookworm\n"},
          {"repo/pool/main/w/wsdd2/wsdd2_1.8_amd64.deb", "not really a package"}};
}

// Writes the archive to path; false when libarchive refused.
inline bool writeBundle(const std::string& path, const std::vector<Entry>& entries, bool gzip = true) {
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    archive_write_free(a);
    return false;
  }
  bool ok = true;
  for (const Entry& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_perm(en, 0644);
        archive_entry_set_size(en, e.size >= 0 ? e.size : static_cast<int64_t>(e.content.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(en, AE_IFDIR);
        archive_entry_set_perm(en, 0755);
        break;
      case Entry::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case Entry::kHardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        break;
    }
    ok = ok && archive_write_header(a, en) == ARCHIVE_OK;
    if (e.kind == Entry::kFile && !e.content.empty() && e.size < 0) {
      ok = ok && archive_write_data(a, e.content.data(), e.content.size()) == static_cast<la_ssize_t>(e.content.size());
    }
    archive_entry_free(en);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace zevra::pkgbundle::testing
