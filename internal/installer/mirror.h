// The helpers the mirroring jobs and the tender share.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "internal/installer/local.h"
#include "internal/nas/disks.h"
#include "internal/nas/pool.h"

namespace zevra::installer {

// The Zevra disk of that name, its mount unit's path, and whether there
// is one.
std::tuple<nas::Mounted, std::string, bool> zevraMount(const DiskConfig& dc, const std::string& name);
// The bytes in use on the filesystem mounted at at; 0 when unknown.
int64_t used(const std::string& at);
// The command that puts the disk's data on one member and then takes
// part ("missing", or a partition's kernel name) out.
std::vector<std::string> unmirrorArgv(const DiskConfig& dc, const std::string& at, const std::string& part);
// Writes the disk's note whole, or removes it when it is the empty note;
// failures are left for the next look to find.
void saveNote(const DiskConfig& dc, const std::string& name, const nas::MirrorNote& note);

}  // namespace zevra::installer
