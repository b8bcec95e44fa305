// The rules of one check or render, read in order from where they are: a
// model's own list and lists kept apart from it (a router's blocks and
// pauses), without copying them into one. Only the component's own files
// include this.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/nftconf/nftconf.h"

namespace zevra::nftconf {

class RuleSeq {
 public:
  explicit RuleSeq(std::vector<std::span<const Rule>> parts) : parts_(std::move(parts)) {}

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Rule;
    using difference_type = std::ptrdiff_t;
    using pointer = const Rule*;
    using reference = const Rule&;

    iterator() = default;
    iterator(const std::span<const Rule>* part, const std::span<const Rule>* last) : part_(part), last_(last) {
      enter();
    }
    const Rule& operator*() const { return *at_; }
    const Rule* operator->() const { return at_; }
    iterator& operator++() {
      if (++at_ == stop_) {
        ++part_;
        enter();
      }
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const iterator& o) const { return part_ == o.part_ && at_ == o.at_; }

   private:
    // The first rule from part_ on, past empty parts; none at the end.
    void enter() {
      while (part_ != last_ && part_->empty()) ++part_;
      at_ = part_ != last_ ? part_->data() : nullptr;
      stop_ = part_ != last_ ? part_->data() + part_->size() : nullptr;
    }
    const std::span<const Rule>* part_ = nullptr;
    const std::span<const Rule>* last_ = nullptr;
    const Rule* at_ = nullptr;
    const Rule* stop_ = nullptr;
  };

  iterator begin() const { return iterator(parts_.data(), parts_.data() + parts_.size()); }
  iterator end() const { return iterator(parts_.data() + parts_.size(), parts_.data() + parts_.size()); }
  size_t size() const {
    size_t n = 0;
    for (std::span<const Rule> p : parts_) n += p.size();
    return n;
  }
  bool empty() const { return size() == 0; }

  // Puts r at index at (size() or more: last). r is read where it is, so
  // it must outlive the sequence.
  void Insert(size_t at, const Rule& r) {
    for (size_t i = 0; i < parts_.size(); ++i) {
      const std::span<const Rule> p = parts_[i];
      if (at > p.size()) {
        at -= p.size();
        continue;
      }
      parts_[i] = p.first(at);
      parts_.insert(parts_.begin() + static_cast<std::ptrdiff_t>(i) + 1, {std::span<const Rule>(&r, 1), p.subspan(at)});
      return;
    }
    parts_.emplace_back(&r, 1);
  }

 private:
  std::vector<std::span<const Rule>> parts_;
};

// Every problem of the model with these rules in place of its own list, as
// Ruleset::Validate finds them (which calls it with the model's own rules).
// Fills an empty TableName with "filter".
std::vector<ValidationError> ValidateWith(Ruleset& rs, const RuleSeq& rules);

// Where the mDNS rule goes among the rules, and the rule: after the first
// rules (established, loopback, blocklist), on the LAN the rules name.
// None when the rules have it already or name no LAN.
std::optional<std::pair<size_t, Rule>> MDNSPlace(const RuleSeq& rules);

// The LAN as the model names it: the interface of its first "zevra" or
// "dhcp" rule that has one; empty when none does.
std::string ModelLAN(const RuleSeq& rules);

}  // namespace zevra::nftconf
