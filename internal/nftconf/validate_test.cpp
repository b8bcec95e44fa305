/*
 * Checks which problems Ruleset::Validate and CheckCustom report, in what order and under which
 * field paths, and tests two text helpers behind Validate directly. The Validate tests start from
 * valid(), a model without problems, change a fresh copy of it and compare the whole list of
 * problems, so an extra or misplaced one fails just as a missing one does. The tables of accepted
 * values do the reverse and expect an empty list. Since the paths hold list indexes, the expected
 * results depend on the order of the sets, rules and NAT entries in valid().
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/nftconf/nftconf.h"
#include "internal/nftconf/render_test_models.h"

namespace zevra::nftconf {
namespace {

using VE = ValidationError;

// Interfaces, addresses, label, MAC and UID stay empty, and checkRules skips its tests of those
// when they are empty. A rule built here can therefore fail only on its id, action, chain, proto
// or port until a case sets more.
Rule rule(std::string id, std::string action, std::string chain, std::string proto = "", std::string port = "") {
  Rule r;
  r.ID = std::move(id);
  r.Action = std::move(action);
  r.Chain = std::move(chain);
  r.Proto = std::move(proto);
  r.Port = std::move(port);
  return r;
}

// Fills just what checkNAT demands of a forward: proto, destination and port. ToPort may stay
// empty, as its pattern is tried only on a text that is there.
NATRule forward(std::string id, std::string to, std::string port) {
  NATRule n;
  n.ID = std::move(id);
  n.Kind = "forward";
  n.Proto = "tcp";
  n.To = std::move(to);
  n.Port = std::move(port);
  return n;
}

// To and Port must stay empty here: checkNAT reports a share that has either of them, under its
// kind.
NATRule share(std::string id, std::string out) {
  NATRule n;
  n.ID = std::move(id);
  n.Kind = "share";
  n.Out = std::move(out);
  return n;
}

// A small model that passes every check; each case breaks one thing.
Ruleset valid() {
  // Cases reach these entries by index: rules[0] is a tcp input rule, rules[1] a forward rule
  // without proto, rules[2] one with a destination, nat[0] the forward and nat[1] the share.
  // Inserting an entry shifts the expected paths, and even one appended moves the indexes of what
  // cases add behind it.
  Ruleset rs;
  rs.Version = 1;
  rs.TableName = "filter";
  rs.ForwardPolicy = "drop";
  rs.Sets = {Set{"blocked", "ipv4_addr", {"198.51.100.0/24", "2001:db8::1"}}};
  rs.Rules = {rule("ssh", "accept", "input", "tcp", "22"), rule("fwd", "accept", "forward"),
              rule("fwd_web", "accept", "forward", "tcp", "80")};
  rs.Rules[2].To = "192.168.1.10";
  rs.NAT = {forward("web", "192.168.1.10", "8080"), share("out", "eth0")};
  return rs;
}

// The wanted problems are the complete list in the order of reporting, not a selection that has to
// be among them.
struct Case {
  const char* name;
  std::function<void(Ruleset&)> change;
  std::vector<VE> want;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Built anew for each case, since change and Validate both write to the model; a shared one
    // would carry one case's fault into the next.
    Ruleset rs = valid();
    c.change(rs);
    EXPECT_EQ(rs.Validate(), c.want) << c.name;
  }
}

// The other tests rest on this one: if valid() had a problem of its own, it would turn up in each
// of their lists.
TEST(Validate, ValidModelHasNoProblem) {
  Ruleset rs = valid();
  EXPECT_TRUE(rs.Validate().empty());
}

TEST(Validate, EmptyTableNameBecomesFilter) {
  Ruleset rs = valid();
  // Validate takes the model as non-const because it writes the default back. It does so before it
  // matches the name, so an empty name never reaches the identifier test, which refuses empty
  // text.
  rs.TableName = "";
  EXPECT_TRUE(rs.Validate().empty());
  EXPECT_EQ(rs.TableName, "filter");
}

// A set whose name is no identifier is dropped at once, so its wrong type and entry go
// unmentioned, while a duplicate name is reported and the set's type still examined. Wrong entries
// share one path, sets[0].entries, and are told apart only by the text in the message: of the four
// entries in the last case the first is good, which leaves three problems. Unlike the table name,
// an empty forward policy gets no default.
TEST(Validate, ModelAndSetChecks) {
  run({
      {"table name", [](Ruleset& r) { r.TableName = "my-table"; }, {{"table_name", "must be a bare identifier"}}},
      {"table named nat",
       [](Ruleset& r) { r.TableName = "nat"; },
       {{"table_name", "must not be \"nat\", the name of the address-translation table"}}},
      {"table name ending in a line feed", [](Ruleset& r) { r.TableName = "filter\n"; },
       {{"table_name", "must be a bare identifier"}}},
      {"table name of 33 characters", [](Ruleset& r) { r.TableName = std::string(33, 'a'); },
       {{"table_name", "must be a bare identifier"}}},
      {"forward policy in capitals", [](Ruleset& r) { r.ForwardPolicy = "Drop"; },
       {{"forward_policy", "must be \"drop\" or \"accept\""}}},
      {"forward policy empty", [](Ruleset& r) { r.ForwardPolicy = ""; },
       {{"forward_policy", "must be \"drop\" or \"accept\""}}},
      {"set name with a digit first: one error only",
       [](Ruleset& r) { r.Sets[0] = Set{"1bad", "ether_addr", {"x y"}}; },
       {{"sets[0].name", "must be a bare identifier"}}},
      {"duplicate set name, still examined",
       [](Ruleset& r) { r.Sets.push_back(Set{"blocked", "mac", {}}); },
       {{"sets[1].name", "duplicate set name blocked"}, {"sets[1].type", "must be \"ipv4_addr\" or \"ipv6_addr\""}}},
      {"set type", [](Ruleset& r) { r.Sets[0].Type = "ipv4"; },
       {{"sets[0].type", "must be \"ipv4_addr\" or \"ipv6_addr\""}}},
      {"set entries, one error each",
       [](Ruleset& r) { r.Sets[0].Entries = {"10.0.0.1", "10.0.0.0/8\n", "1.2.3.4 }", "10.0.0.0/1234"}; },
       {{"sets[0].entries", "not an address or CIDR: 10.0.0.0/8\n"},
        {"sets[0].entries", "not an address or CIDR: 1.2.3.4 }"},
        {"sets[0].entries", "not an address or CIDR: 10.0.0.0/1234"}}},
  });
}

// To get a single problem, a case has to satisfy the neighbouring checks too. A port needs tcp or
// udp, a MAC needs chain forward and an id starting with "auto_", and a UID needs chain output and
// such an id. An id is noted as used before its form is tested, yet the form is reported first, so
// a repeated invalid id gives the identifier problem both times.
TEST(Validate, RuleChecks) {
  const char* kAddr = "not an address, CIDR, set reference or \"self\": ";
  run({
      {"id not an identifier", [](Ruleset& r) { r.Rules[0].ID = "bad-id"; },
       {{"rules[0].id", "must be a bare identifier"}}},
      {"duplicate id, on the second", [](Ruleset& r) { r.Rules[1].ID = "ssh"; },
       {{"rules[1].id", "duplicate rule id ssh"}}},
      {"the same invalid id twice", [](Ruleset& r) { r.Rules[0].ID = r.Rules[1].ID = "9x"; },
       {{"rules[0].id", "must be a bare identifier"}, {"rules[1].id", "must be a bare identifier"}}},
      {"an empty id twice", [](Ruleset& r) { r.Rules[0].ID = r.Rules[2].ID = ""; },
       {{"rules[0].id", "must be a bare identifier"}, {"rules[2].id", "must be a bare identifier"}}},
      {"duplicates among thousands of rules, each on its later one",
       [](Ruleset& r) {
         // The model has three rules already, so r0 lands at index 3 and r4999 at 5002. With the
         // two rules added below there are 5005, for which SeenIDs takes bit_ceil(10012) = 16384
         // slots; the table is never full, and a search for a new id ends at a free slot.
         for (int i = 0; i < 5000; i++) r.Rules.push_back(rule("r" + std::to_string(i), "accept", "input"));
         // Index 4003 held r4000. Its new id was first used at index 20, by the rule made for i =
         // 17, and the problem belongs to the later of the two.
         r.Rules[4003].ID = "r17";
         r.Rules.push_back(rule("fwd", "accept", "forward"));
         r.Rules.push_back(rule("r4999", "drop", "input"));
       },
       {{"rules[4003].id", "duplicate rule id r17"},
        {"rules[5003].id", "duplicate rule id fwd"},
        {"rules[5004].id", "duplicate rule id r4999"}}},
      {"action", [](Ruleset& r) { r.Rules[0].Action = "reject"; },
       {{"rules[0].action", "must be \"accept\" or \"drop\""}}},
      {"chain", [](Ruleset& r) { r.Rules[1].Chain = "prerouting"; },
       {{"rules[1].chain", "must be \"input\", \"output\" or \"forward\""}}},
      {"protocol", [](Ruleset& r) { r.Rules[1].Proto = "sctp"; }, {{"rules[1].proto", "unsupported protocol sctp"}}},
      {"in", [](Ruleset& r) { r.Rules[0].In = "eth0\n"; }, {{"rules[0].in", "not an interface name: eth0\n"}}},
      {"in of 16 characters", [](Ruleset& r) { r.Rules[0].In = "a123456789012345"; },
       {{"rules[0].in", "not an interface name: a123456789012345"}}},
      {"out", [](Ruleset& r) { r.Rules[0].Out = "\"eth0\""; }, {{"rules[0].out", "not an interface name: \"eth0\""}}},
      {"from", [](Ruleset& r) { r.Rules[0].From = "10.0.0.1 accept"; }, {{"rules[0].from", kAddr + std::string("10.0.0.1 accept")}}},
      {"to a set never declared", [](Ruleset& r) { r.Rules[0].To = "@nosuch"; }, {{"rules[0].to", kAddr + std::string("@nosuch")}}},
      {"port ending in a line feed", [](Ruleset& r) { r.Rules[0].Port = "22\n"; },
       {{"rules[0].port", "not a port or port range: 22\n"}}},
      {"port of three parts", [](Ruleset& r) { r.Rules[0].Port = "1-2-3"; },
       {{"rules[0].port", "not a port or port range: 1-2-3"}}},
      {"port without proto", [](Ruleset& r) { r.Rules[0].Proto = ""; },
       {{"rules[0].port", "a port requires proto tcp or udp"}}},
      {"bad port and icmp: both errors", [](Ruleset& r) { r.Rules[0].Proto = "icmp", r.Rules[0].Port = "x"; },
       {{"rules[0].port", "not a port or port range: x"}, {"rules[0].port", "a port requires proto tcp or udp"}}},
      {"label with a line feed", [](Ruleset& r) { r.Rules[0].Label = "a\nb"; },
       {{"rules[0].label", "contains a newline or is too long"}}},
      {"label with a carriage return", [](Ruleset& r) { r.Rules[0].Label = "a\rb"; },
       {{"rules[0].label", "contains a newline or is too long"}}},
      {"label of 121 characters", [](Ruleset& r) { r.Rules[0].Label = std::string(121, 'x'); },
       {{"rules[0].label", "contains a newline or is too long"}}},
      {"hardware address in capitals", [](Ruleset& r) {
         // rules[1] is in the forward chain already, so with an automatic id only the form of the
         // address is left to fail.
         r.Rules[1].ID = "auto_dev";
         r.Rules[1].MAC = "AA:BB:CC:DD:EE:FF";
       },
       {{"rules[1].mac", "not a hardware address: AA:BB:CC:DD:EE:FF"}}},
      {"hardware address outside forward", [](Ruleset& r) {
         // rules[0] is an input rule. The automatic id and the well-formed address leave the chain
         // as the one problem.
         r.Rules[0].ID = "auto_dev";
         r.Rules[0].MAC = "aa:bb:cc:dd:ee:ff";
       },
       {{"rules[0].mac", "a device is matched only on what it sends through this machine (forward)"}}},
      {"hardware address in a person's rule", [](Ruleset& r) { r.Rules[1].MAC = "aa:bb:cc:dd:ee:ff"; },
       {{"rules[1].mac", "only the zevra's own rules match a device's hardware address"}}},
      {"all three hardware address errors", [](Ruleset& r) { r.Rules[0].MAC = "aa:bb:cc:dd:ee:ff\n"; },
       {{"rules[0].mac", "not a hardware address: aa:bb:cc:dd:ee:ff\n"},
        {"rules[0].mac", "a device is matched only on what it sends through this machine (forward)"},
        {"rules[0].mac", "only the zevra's own rules match a device's hardware address"}}},
      {"account number zero", [](Ruleset& r) {
         // Replaces the forward rule by an automatic output rule, which meets the two other
         // conditions for a UID, so the number alone is at fault.
         r.Rules[1] = rule("auto_q", "drop", "output");
         r.Rules[1].UID = "0";
       },
       {{"rules[1].uid", "not an account number: 0"}}},
      {"account number of eleven digits", [](Ruleset& r) {
         // Same rule as in the case before, this time with a number that is too long instead of
         // zero.
         r.Rules[1] = rule("auto_q", "drop", "output");
         r.Rules[1].UID = "12345678901";
       },
       {{"rules[1].uid", "not an account number: 12345678901"}}},
      {"account outside output", [](Ruleset& r) {
         // The rule stays in the forward chain, so the number and the id pass and only the chain
         // is reported.
         r.Rules[1].ID = "auto_q";
         r.Rules[1].UID = "1000";
       },
       {{"rules[1].uid", "an account is matched only on what this machine sends (output)"}}},
      {"account in a person's rule", [](Ruleset& r) { r.Rules[1] = rule("q", "drop", "output"), r.Rules[1].UID = "1000"; },
       {{"rules[1].uid", "only the zevra's own rules match an account"}}},
      {"every check of one rule, in order", [](Ruleset& r) {
         // x stays valid through the assignment below, which overwrites the element in place
         // instead of replacing the vector's storage.
         Rule& x = r.Rules[1];
         // Each argument breaks a check: the id repeats rules[0], the action and proto are
         // unknown, and the port is unreadable besides lacking tcp or udp. The chain "nat" is
         // neither forward nor output, so the MAC and the UID each fail on it as well, and without
         // "auto_" on the id each of them gives three problems. That makes 17 in all.
         x = rule("ssh", "deny", "nat", "gre", "x");
         x.In = "-";
         x.Out = "-";
         x.From = "?";
         x.To = "?";
         x.Label = "\n";
         x.MAC = "m";
         x.UID = "u";
       },
       {{"rules[1].id", "duplicate rule id ssh"},
        {"rules[1].action", "must be \"accept\" or \"drop\""},
        {"rules[1].chain", "must be \"input\", \"output\" or \"forward\""},
        {"rules[1].proto", "unsupported protocol gre"},
        {"rules[1].in", "not an interface name: -"},
        {"rules[1].out", "not an interface name: -"},
        {"rules[1].from", kAddr + std::string("?")},
        {"rules[1].to", kAddr + std::string("?")},
        {"rules[1].port", "not a port or port range: x"},
        {"rules[1].port", "a port requires proto tcp or udp"},
        {"rules[1].label", "contains a newline or is too long"},
        {"rules[1].mac", "not a hardware address: m"},
        {"rules[1].mac", "a device is matched only on what it sends through this machine (forward)"},
        {"rules[1].mac", "only the zevra's own rules match a device's hardware address"},
        {"rules[1].uid", "not an account number: u"},
        {"rules[1].uid", "an account is matched only on what this machine sends (output)"},
        {"rules[1].uid", "only the zevra's own rules match an account"}}},
  });
}

TEST(Validate, AcceptedRuleValues) {
  // Each entry must leave the model without any problem, so one that sets a restricted field also
  // sets whatever that field requires.
  std::vector<std::function<void(Ruleset&)>> fine = {
      [](Ruleset& r) { r.Rules[0].Port = "99999"; },  // no range test, as nft checks it
      [](Ruleset& r) { r.Rules[0].Port = "8000-8100"; },
      [](Ruleset& r) { r.Rules[0].From = "!@blocked"; },
      [](Ruleset& r) { r.Rules[0].From = "!self"; },
      [](Ruleset& r) { r.Rules[0].To = "any"; },
      [](Ruleset& r) { r.Rules[0].From = "fe80::/10"; },
      [](Ruleset& r) { r.Rules[0].In = "br0.10@eth0"; },
      [](Ruleset& r) { r.Rules[0].Label = std::string(120, 'x'); },
      // Lengths count characters, not bytes.
      [](Ruleset& r) {
        // Each step adds one character of two bytes, 240 bytes for 120 characters. That is over
        // the limit in bytes, so LabelPattern cannot take its short path and has to count the
        // characters one by one.
        r.Rules[0].Label.clear();
        for (int i = 0; i < 120; i++) r.Rules[0].Label += "\xc3\xa9";
      },
      // A stray byte counts as one character, as Go reads it.
      [](Ruleset& r) { r.Rules[0].Label = "caf\xc3"; },
      [](Ruleset& r) { r.Rules[0].Label = "a \"quoted\" { brace } ; label"; },
      [](Ruleset& r) {
        // The automatic id and the output chain are both needed for a UID to pass. The number is
        // 2^32 - 1, ten digits long.
        r.Rules[1].ID = "auto_q";
        r.Rules[1].Chain = "output";
        r.Rules[1].UID = "4294967295";
      },
      // A set declared after the rule that uses it still counts.
      [](Ruleset& r) {
        // Works because checkSets goes through all the sets and collects their names before
        // checkRules looks at the first rule.
        r.Rules[0].From = "@later";
        r.Sets.push_back(Set{"later", "ipv6_addr", {"fd00::/8"}});
      },
  };
  for (size_t i = 0; i < fine.size(); i++) {
    Ruleset rs = valid();
    fine[i](rs);
    // The entries have no names, so a failure gives the position in the list above, counted from
    // 0.
    EXPECT_TRUE(rs.Validate().empty()) << "case " << i;
  }
  // One character more than the accepted label of two-byte characters: the count passes the limit
  // at the 121st and the label is refused.
  Ruleset rs = valid();
  rs.Rules[0].Label.clear();
  for (int i = 0; i < 121; i++) rs.Rules[0].Label += "\xc3\xa9";
  EXPECT_EQ(rs.Validate(), (std::vector<VE>{{"rules[0].label", "contains a newline or is too long"}}));
}

// One bad name gives two problems. checkSets leaves the set before adding its name to the declared
// ones, so the rule's reference finds nothing, although the texts after the "@" and in the set are
// equal.
TEST(Validate, SetNeverDeclaredCannotBeReferred) {
  Ruleset rs = valid();
  rs.Sets[0].Name = "1bad";
  rs.Rules[0].From = "@1bad";
  EXPECT_EQ(rs.Validate(), (std::vector<VE>{
                               {"sets[0].name", "must be a bare identifier"},
                               {"rules[0].from", "not an address, CIDR, set reference or \"self\": @1bad"},
                           }));
}

TEST(Validate, LockOutGuard) {
  // The path is the bare "rules[i]" without a key, since the problem is where the rule stands and
  // not one of its members.
  const std::string msg =
      "this drop matches everything and sits above the rule admitting the zevra on port 443, so loading it would "
      "end your session with no way back in";
  // Replaces the rules, so that a case decides alone what stands above the admitting rule, and
  // empties the NAT list, which has no part in this guard.
  auto model = [](std::vector<Rule> rules) {
    Ruleset rs = valid();
    rs.ZevraPort = 443;
    rs.Rules = std::move(rules);
    rs.NAT.clear();
    return rs;
  };
  // Starts from an input drop without conditions, which the guard reports, so each change shows
  // whether one more condition takes the rule out of its reach.
  auto drop = [](auto change) {
    Rule r = rule("blockall", "drop", "input");
    change(r);
    return r;
  };
  // The guard looks for just this form: input, accept, tcp and a port whose text equals
  // std::to_string(443).
  const Rule admit = rule("web", "accept", "input", "tcp", "443");
  struct LockCase {
    const char* name;
    std::vector<Rule> rules;
    bool reported;
  };
  // A drop is passed over if it has a source, a destination, an incoming interface or the
  // established flag. A tcp drop counts only if its port text covers 443: "400-500" does, "1-442"
  // does not, and an empty port covers every port. The admitting rule is found by comparing texts,
  // so "443-443" is not taken for one, and without an admitting rule the guard returns before it
  // looks at any drop.
  const std::vector<LockCase> cases = {
      {"bare drop above", {drop([](Rule&) {}), admit}, true},
      {"drop below", {admit, drop([](Rule&) {})}, false},
      {"drop on an interface", {drop([](Rule& r) { r.In = "eth0"; }), admit}, false},
      {"drop from a source", {drop([](Rule& r) { r.From = "10.0.0.0/8"; }), admit}, false},
      {"drop to a destination", {drop([](Rule& r) { r.To = "10.0.0.1"; }), admit}, false},
      {"drop of established traffic", {drop([](Rule& r) { r.Established = true; }), admit}, false},
      {"udp drop", {drop([](Rule& r) { r.Proto = "udp"; }), admit}, false},
      {"tcp drop of a range without 443", {drop([](Rule& r) { r.Proto = "tcp", r.Port = "1-442"; }), admit}, false},
      {"tcp drop of a range with 443", {drop([](Rule& r) { r.Proto = "tcp", r.Port = "400-500"; }), admit}, true},
      {"tcp drop of every port", {drop([](Rule& r) { r.Proto = "tcp"; }), admit}, true},
      {"out, log and quick play no part",
       {drop([](Rule& r) { r.Out = "eth1", r.Log = true, r.Quick = true; }), admit}, true},
      {"no admitting rule", {drop([](Rule&) {})}, false},
      {"admitting rule written as a range",
       {drop([](Rule&) {}), rule("web", "accept", "input", "tcp", "443-443")}, false},
  };
  for (const LockCase& c : cases) {
    Ruleset rs = model(c.rules);
    std::vector<VE> want;
    // In the reported cases the drop is the first rule, hence the fixed index 0.
    if (c.reported) want.push_back({"rules[0]", msg});
    EXPECT_EQ(rs.Validate(), want) << c.name;
  }
  // The first admitting rule counts; with the web port 0 there is no guard.
  Ruleset rs = model({admit, drop([](Rule&) {}), rule("web2", "accept", "input", "tcp", "443")});
  // The search stops at the first admitting rule, index 0, so no rule stands above it to be
  // examined. The drop at index 1 is not reported, although web2 comes after it.
  EXPECT_TRUE(rs.Validate().empty());
  // With port 443 this same pair is reported, as the first case of the table shows; only the port
  // set to 0 below makes the difference.
  rs = model({drop([](Rule&) {}), admit});
  rs.ZevraPort = 0;
  EXPECT_TRUE(rs.Validate().empty());
}

// Checks that hold for both kinds come first (id, interfaces, label), then those of the entry's
// own kind. An unknown kind gets neither set and so gives one problem. A share with a port or a
// destination is reported under kind, not under the member that is filled.
TEST(Validate, NATChecks) {
  // The web port case sets ZevraPort to 443 without waking the lock-out guard, because no rule of
  // valid() admits 443. In the custom text a carriage return is reported once however many there
  // are, and the word "include" is refused in any mix of capitals, even in a comment.
  run({
      {"id", [](Ruleset& r) { r.NAT[0].ID = "web server"; }, {{"nat[0].id", "must be a bare identifier"}}},
      {"duplicate id", [](Ruleset& r) { r.NAT[1].ID = "web"; }, {{"nat[1].id", "duplicate nat rule id web"}}},
      {"in", [](Ruleset& r) { r.NAT[0].In = "eth0\n"; }, {{"nat[0].in", "not an interface name: eth0\n"}}},
      {"out", [](Ruleset& r) { r.NAT[1].Out = "eth0 }"; }, {{"nat[1].out", "not an interface name: eth0 }"}}},
      {"label", [](Ruleset& r) { r.NAT[0].Label = "x\ny"; }, {{"nat[0].label", "contains a newline or is too long"}}},
      {"share without out", [](Ruleset& r) { r.NAT[1].Out = ""; }, {{"nat[1].out", "a share needs the interface to leave by"}}},
      {"share from", [](Ruleset& r) { r.NAT[1].From = "10.0.0.0/8\ndrop"; },
       {{"nat[1].from", "not an address or CIDR: 10.0.0.0/8\ndrop"}}},
      {"share with a port", [](Ruleset& r) { r.NAT[1].Port = "80"; },
       {{"nat[1].kind", "a share does not take a destination or port"}}},
      {"share with a destination", [](Ruleset& r) { r.NAT[1].To = "10.0.0.1"; },
       {{"nat[1].kind", "a share does not take a destination or port"}}},
      {"forward to no address", [](Ruleset& r) { r.NAT[0].To = "host.lan"; },
       {{"nat[0].to", "not an address: host.lan"}}},
      {"forward to nowhere", [](Ruleset& r) { r.NAT[0].To = ""; }, {{"nat[0].to", "a forward needs somewhere to send it"}}},
      {"forward proto", [](Ruleset& r) { r.NAT[0].Proto = "icmp"; }, {{"nat[0].proto", "a forward needs proto tcp or udp"}}},
      {"forward port", [](Ruleset& r) { r.NAT[0].Port = "80 "; }, {{"nat[0].port", "not a port or port range: 80 "}}},
      {"forward without port", [](Ruleset& r) { r.NAT[0].Port = ""; }, {{"nat[0].port", "a forward needs a port to listen on"}}},
      {"forward to_port", [](Ruleset& r) { r.NAT[0].ToPort = "80\n"; }, {{"nat[0].to_port", "not a port or port range: 80\n"}}},
      {"forward of the web port", [](Ruleset& r) { r.ZevraPort = 443, r.NAT[0].Port = "443"; },
       {{"nat[0].port", "tcp/443 is how this zevra is reached; forwarding it would redirect the zevra itself and lock you out"}}},
      {"forward of the ssh port", [](Ruleset& r) { r.SSHPort = 22, r.NAT[0].Port = "22"; },
       {{"nat[0].port", "tcp/22 is this machine's ssh port; forwarding it would redirect your own way back in"}}},
      {"kind", [](Ruleset& r) { r.NAT[1].Kind = "masquerade"; }, {{"nat[1].kind", "must be \"share\" or \"forward\""}}},
      // A forward's source is written into the text as a share's is, so it
      // is held to the same forms.
      {"forward from", [](Ruleset& r) { r.NAT[0].From = "10.0.0.1 accept\ntable inet x {"; },
       {{"nat[0].from", "not an address or CIDR: 10.0.0.1 accept\ntable inet x {"}}},
      {"custom carriage returns, once", [](Ruleset& r) { r.Custom = "a\r\nb\r\n"; },
       {{"custom", "must not contain a carriage return"}}},
      {"custom include in a comment", [](Ruleset& r) { r.Custom = "# see InClUdE notes"; },
       {{"custom", "must not include another file"}}},
      {"custom with both", [](Ruleset& r) { r.Custom = "include \"/etc/x\"\r"; },
       {{"custom", "must not contain a carriage return"}, {"custom", "must not include another file"}}},
  });
}

TEST(Validate, AcceptedNATValues) {
  // The ports this machine is reached by are compared as whole texts and for tcp only. "400-500"
  // therefore differs from "443", udp/443 is left alone, and an SSHPort of 0 turns its comparison
  // off. A source may be negated or name a declared set, as in a rule.
  std::vector<std::function<void(Ruleset&)>> fine = {
      [](Ruleset& r) { r.ZevraPort = 443, r.NAT[0].Port = "400-500"; },  // a range is not the web port's text
      [](Ruleset& r) { r.SSHPort = 0, r.NAT[0].Port = "22"; },
      [](Ruleset& r) { r.ZevraPort = 443, r.NAT[0].Proto = "udp", r.NAT[0].Port = "443"; },
      [](Ruleset& r) { r.Rules[1].To = "10.9.9.9"; },  // the exact address is accepted by fwd_web
      // A forward carries its own accept, whatever the forward chain's
      // rules name.
      [](Ruleset& r) { r.Rules[1].To = "192.168.1.11", r.Rules[2].To = "::1"; },
      [](Ruleset& r) { r.NAT[0].From = "!10.0.0.0/8"; },
      [](Ruleset& r) { r.NAT[1].From = "@blocked"; },
      [](Ruleset& r) { r.Custom = "table inet mine { }\n"; },
  };
  for (size_t i = 0; i < fine.size(); i++) {
    Ruleset rs = valid();
    fine[i](rs);
    EXPECT_TRUE(rs.Validate().empty()) << "case " << i;
  }
}

// Breaks each part of the model once to fix the order of the passes: table name, policy, sets,
// rules, the lock-out guard, NAT and the custom text.
TEST(Validate, EveryProblemInTableOrder) {
  Ruleset rs = valid();
  rs.TableName = "x y";
  rs.ForwardPolicy = "reject";
  rs.Sets[0].Type = "ipv4";
  // Set before the insertion below, which moves this rule to index 2, the index in the expected
  // path.
  rs.Rules[1].Action = "";
  // The ssh rule of valid() admits tcp/22, so with this port it becomes the rule that the guard
  // protects.
  rs.ZevraPort = 22;
  // A drop without conditions in front of the ssh rule. Its problem has index 0 but comes after
  // that of rules[2], because the guard runs when checkRules is done with all the rules.
  rs.Rules.insert(rs.Rules.begin(), rule("all", "drop", "input"));
  rs.NAT[1].Kind = "";
  rs.Custom = "include\r";
  EXPECT_EQ(rs.Validate(), (std::vector<VE>{
                               {"table_name", "must be a bare identifier"},
                               {"forward_policy", "must be \"drop\" or \"accept\""},
                               {"sets[0].type", "must be \"ipv4_addr\" or \"ipv6_addr\""},
                               {"rules[2].action", "must be \"accept\" or \"drop\""},
                               {"rules[0]", "this drop matches everything and sits above the rule admitting the "
                                            "zevra on port 22, so loading it would end your session with no way "
                                            "back in"},
                               {"nat[1].kind", "must be \"share\" or \"forward\""},
                               {"custom", "must not contain a carriage return"},
                               {"custom", "must not include another file"},
                           }));
  // Validating again gives the same first problem, as each call collects into a list of its own.
  // Error() joins path and message with a colon and a space.
  EXPECT_EQ(rs.Validate()[0].Error(), "table_name: must be a bare identifier");
}

TEST(CheckCustom, HostModeLimits) {
  // Reduces the errors to their messages, so that the lists can be compared as plain strings.
  auto texts = [](const Ruleset& rs) {
    std::vector<std::string> out;
    for (const auto& e : CheckCustom(rs)) out.push_back(e.message());
    return out;
  };
  Ruleset rs;
  rs.Rules = {rule("ssh", "accept", "input"), rule("out", "accept", "output")};
  // Ends in a no-break space, two bytes in UTF-8. TrimSpace removes it along with the ASCII
  // blanks, so the text counts as empty.
  rs.Custom = " \t\n\xc2\xa0";
  EXPECT_TRUE(texts(rs).empty());
  rs.Custom = "\xe2\x80 ";  // a cut-off sequence is no blank
  EXPECT_EQ(texts(rs), (std::vector<std::string>{"raw nftables text is not accepted here"}));

  // This rule breaks both limits on rules and gives two messages, the one about its id first. The
  // rules added earlier stay and give none.
  rs.Rules.push_back(rule("auto_x", "accept", "forward"));
  // Two entries, but one message: CheckCustom only asks whether the NAT list is empty.
  rs.NAT = {share("a", "eth0"), share("b", "eth1")};
  rs.Custom = " counter x ";
  EXPECT_EQ(texts(rs), (std::vector<std::string>{
                           "rule auto_x: ids starting \"auto_\" are the automatic rules'",
                           "rule auto_x: a device that is not a router forwards nothing, so its rules are about "
                           "its own traffic (input or output)",
                           "port forwards and sharing are a router's; switch Router on for them",
                           "raw nftables text is not accepted here",
                       }));
}

// Text that cannot be read as a port or a range counts as covering the port, so the lock-out guard
// reports such a drop rather than passing it over.
TEST(Helpers, PortRangeCovers) {
  struct C {
    const char* text;
    int64_t port;
    bool want;
  };
  // Both ends of a range belong to it. The text is split at the first dash, so "-500" has an empty
  // lower end that does not read as a number, and the whole counts as covering. The last text is
  // too large for a 64-bit number and ends the same way, though it is not equal to 443.
  for (const C& c : std::vector<C>{{"", 443, true},
                                   {"443", 443, true},
                                   {"444", 443, false},
                                   {"400-500", 443, true},
                                   {"400-442", 443, false},
                                   {"444-500", 443, false},
                                   {"x", 443, true},
                                   {"400-x", 443, true},
                                   {"-500", 443, true},
                                   {"+443", 443, true},
                                   {"1-2-3", 2, true},  // "2-3" does not read as a number
                                   {"99999999999999999999", 443, true}}) {
    EXPECT_EQ(portRangeCovers(c.text, c.port), c.want) << c.text;
  }
}

// "!" is taken off before anything else is looked at, so it can stand before each accepted form.
TEST(Helpers, ValidAddrOrSetRef) {
  const std::vector<std::string> sets = {"blocked"};
  for (const char* ok : {"any", "!any", "self", "!self", "@blocked", "!@blocked", "10.0.0.0/8", "fd00::1", "!1.2.3.4"}) {
    EXPECT_TRUE(validAddrOrSetRef(ok, sets)) << ok;
  }
  for (const char* bad : {"", "!", "@", "@other", "!!1.2.3.4", "self\n", "1.2.3.4\n", "host.lan", "1.2.3.4/24/8",
                          "1.2.3.4 accept"}) {
    EXPECT_FALSE(validAddrOrSetRef(bad, sets)) << bad;
  }
}

}  // namespace
}  // namespace zevra::nftconf
