/*
 * Cuts the mark off by narrowing the view, so the result still points into the caller's text.
 */
#include "internal/base/fs/exe.h"

namespace zevra::base::fs {

std::string_view WithoutDeletedMark(std::string_view target) {
  constexpr std::string_view kDeleted = " (deleted)";
  // Strictly longer, so a target that is nothing but the mark stays whole.
  if (target.size() > kDeleted.size() && target.substr(target.size() - kDeleted.size()) == kDeleted) {
    target.remove_suffix(kDeleted.size());
  }
  return target;
}

}  // namespace zevra::base::fs
