// Debian's package version order, the order dpkg sorts versions in. Used to
// tell whether a release is newer than the one running.
#pragma once

#include <string_view>

namespace zevra::pkgbundle {

// -1 when a sorts before b, 0 when they are equal in this order, 1 when a
// sorts after b. A version is [epoch:]upstream[-revision]; white space around
// it does not count. Unlike dpkg this never refuses a version: an epoch that
// is not a number counts as 0, one beyond 64 bits as the nearest limit.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace zevra::pkgbundle
