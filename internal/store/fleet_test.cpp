// Paired machines, pairing codes, and machines seen through paired ones.
#include <string>
#include <vector>

#include "internal/store/records_testing.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;

// Fingerprints as the fleet side makes them: 64 lower-case hex characters.
std::string FP(char c) { return std::string(64, c); }

// A certificate with a zero byte inside, so a text column would cut it.
std::string Cert(char c) { return std::string("\x30\x82\x00", 3) + std::string(5, c); }

// One letter gives the fingerprint, the certificate and the address, so a mix-up between peers
// shows up in any of them. PairedAt and LastSeen stay zero: PutPeer then stores the current time
// for the first and 0 for the second.
store::Peer Paired(char c, std::string name) {
  store::Peer p;
  p.Fingerprint = FP(c);
  p.Cert = Cert(c);
  p.Name = std::move(name);
  p.Address = std::string("10.0.0.") + c + ":8443";
  p.PairedBy = "ann";
  return p;
}

// The hops are those the teller counts from itself; SetThrough stores one more. An empty name or
// certificate falls back to one made from the letter, so a test spells out only what it wants to
// differ.
Through Told(char c, int64_t hops, std::string name = "", std::string cert = "") {
  return Through{FP(c), cert.empty() ? Cert(c) : std::move(cert), name.empty() ? std::string(1, c) : std::move(name),
                 std::string("relay:") + c, hops};
}

// Puts name, distance and teller into one string, as in "x@3/alpha", so one comparison covers the
// order of the list and the way chosen for each machine.
std::vector<std::string> Names(const std::vector<store::Peer>& list) {
  std::vector<std::string> out;
  for (const store::Peer& p : list) out.push_back(p.Name + "@" + std::to_string(p.Hops) + "/" + p.ViaName);
  return out;
}

class PeersAndCodesTest : public RecordsTest {};
// Names and fingerprints sort in opposite order here: fingerprint a is "beta" and b is "alpha". A
// tie settled by name therefore gives a different teller from one settled by fingerprint. Both
// must be paired first, since tellings from unpaired machines are not listed.
class ThroughTest : public RecordsTest {
 public:
  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_TRUE(S().PutPeer(ctx_, Paired('a', "beta")).ok());
    ASSERT_TRUE(S().PutPeer(ctx_, Paired('b', "alpha")).ok());
  }
};

// ---- peers ----

TEST_F(PeersAndCodesTest, PairingAgainEndsSharingAndKeepsTheFacts) {
  // The first pairing and its facts have to exist before the second PutPeer, because only the
  // conflict branch of the upsert resets share and leaves facts and facts_at out of its update.
  ASSERT_TRUE(S().PutPeer(ctx_, Paired('a', "attic")).ok());
  ASSERT_TRUE(S().PeerSeen(ctx_, FP('a'), "", "", "{\"v\":1}", base::time::Unix(kStart + 60)).ok());
  Exec("UPDATE fleet_peers SET share = 'accounts'");

  store::Peer again = Paired('a', "attic-2");
  again.Cert = Cert('z');
  again.PairedAt = base::time::Unix(kStart + 120);
  again.LastSeen = base::time::Unix(kStart + 90);
  ASSERT_TRUE(S().PutPeer(ctx_, again).ok());

  Result<store::Peer> p = S().Peer(ctx_, FP('a'));
  ASSERT_TRUE(p.ok()) << p.error().message();
  // The row said "accounts" a moment ago. If the upsert kept it, a machine paired anew would go on
  // sharing accounts without anybody agreeing to it again.
  EXPECT_EQ(p->Share, "see");
  EXPECT_EQ(p->Name, "attic-2");
  EXPECT_EQ(p->Cert, Cert('z'));
  EXPECT_EQ(p->PairedAt.Unix(), kStart + 120);
  // last_seen comes from the new pairing, 90 seconds in, while facts_at below still holds the 60
  // of the earlier PeerSeen: the two times move separately here.
  EXPECT_EQ(p->LastSeen.Unix(), kStart + 90);
  EXPECT_EQ(p->Facts, "{\"v\":1}");
  EXPECT_EQ(p->FactsAt.Unix(), kStart + 60);
  EXPECT_EQ(p->FactsAt.ZoneOffset(), 0);
  EXPECT_EQ(Count("fleet_peers"), 1);
}

// The peers go in as c, b, d, so neither insertion order nor fingerprint order alone gives the
// expected list. The two called "same" need the fingerprint as second sort key to come out in a
// fixed order.
TEST_F(PeersAndCodesTest, PeersAreListedByNameAndFoundByExactFingerprint) {
  ASSERT_TRUE(S().PutPeer(ctx_, Paired('c', "same")).ok());
  ASSERT_TRUE(S().PutPeer(ctx_, Paired('b', "same")).ok());
  ASSERT_TRUE(S().PutPeer(ctx_, Paired('d', "cellar")).ok());
  Result<std::vector<store::Peer>> list = S().Peers(ctx_);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> fps;
  for (const store::Peer& p : *list) fps.push_back(p.Name + " " + p.Fingerprint.substr(0, 1));
  EXPECT_THAT(fps, ElementsAre("cellar d", "same b", "same c"));
  // A pairing made without a time takes now; one never answered keeps
  // the zero time.
  EXPECT_EQ((*list)[0].PairedAt.Unix(), kStart);
  EXPECT_EQ((*list)[0].PairedAt.ZoneOffset(), 0);
  EXPECT_TRUE((*list)[0].LastSeen.IsZero());
  // The zero time is stored as plain 0, not as its own count of seconds, which would lie far
  // before 1970. Reading turns 0 back into the zero time.
  EXPECT_EQ(Int("SELECT last_seen FROM fleet_peers WHERE fingerprint = ?", {FP('d')}), 0);

  std::string upper(64, 'D');
  Result<store::Peer> miss = S().Peer(ctx_, upper);
  EXPECT_TRUE(errors::Is(miss.error(), ErrNoPeer));
  EXPECT_EQ(miss.error().message(), "not paired with that zevra");
}

// PeerSeen turns an empty name or address into NULL and then falls back to the column's own value.
// The facts have no such fallback: they are replaced on each call, as are both times.
TEST_F(PeersAndCodesTest, PeerSeenKeepsWhatAnEmptyAnswerLeavesOut) {
  ASSERT_TRUE(S().PutPeer(ctx_, Paired('a', "attic")).ok());
  ASSERT_TRUE(S().PeerSeen(ctx_, FP('a'), "", "", "{\"up\":true}", base::time::Unix(kStart + 30)).ok());
  Result<store::Peer> p = S().Peer(ctx_, FP('a'));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Name, "attic");
  EXPECT_EQ(p->Address, "10.0.0.a:8443");
  EXPECT_EQ(p->LastSeen.Unix(), kStart + 30);
  EXPECT_EQ(p->FactsAt.Unix(), kStart + 30);
  EXPECT_EQ(p->Facts, "{\"up\":true}");

  ASSERT_TRUE(S().PeerSeen(ctx_, FP('a'), "loft", "relay:r1", "{}", base::time::Unix(kStart + 40)).ok());
  p = S().Peer(ctx_, FP('a'));
  EXPECT_EQ(p->Name, "loft");
  EXPECT_EQ(p->Address, "relay:r1");

  // Nobody paired with that key: nothing to refresh, and no failure.
  EXPECT_TRUE(S().PeerSeen(ctx_, FP('f'), "x", "y", "{}", base::time::Unix(kStart)).ok());
  EXPECT_EQ(Count("fleet_peers"), 1);
}

// PeerSeen sets last_seen and facts_at together, so last_seen is put back to 0 by hand to get one
// zero and one real time into the same JSON. The zero one is written out as year 1 and not
// dropped.
TEST_F(PeersAndCodesTest, PeerJsonLeavesOutCertAndFactsButNotZeroTimes) {
  store::Peer p = Paired('a', "attic");
  p.PairedAt = base::time::Unix(kStart + 5);
  p.Facts = "{\"secret\":1}";
  ASSERT_TRUE(S().PutPeer(ctx_, p).ok());
  ASSERT_TRUE(S().PeerSeen(ctx_, FP('a'), "", "", "{\"secret\":1}", base::time::Unix(kStart + 6)).ok());
  Exec("UPDATE fleet_peers SET last_seen = 0");
  Result<store::Peer> got = S().Peer(ctx_, FP('a'));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(JSON(*got), "{\"fingerprint\":\"" + FP('a') +
                            "\",\"name\":\"attic\",\"address\":\"10.0.0.a:8443\","
                            "\"paired_at\":\"2026-01-01T00:00:05Z\",\"paired_by\":\"ann\","
                            "\"last_seen\":\"0001-01-01T00:00:00Z\",\"facts_at\":\"2026-01-01T00:00:06Z\","
                            "\"share\":\"see\"}");
}

// DeletePeer removes the pairing and then stores an empty telling for that fingerprint. That
// second step clears fleet_through, and with it the far record of x, which no other peer tells of.
TEST_F(PeersAndCodesTest, DeletePeerClearsItsTellingEvenWhenAlreadyUnpaired) {
  ASSERT_TRUE(S().PutPeer(ctx_, Paired('a', "attic")).ok());
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('x', 1)}).ok());
  ASSERT_TRUE(S().FarSeen(ctx_, FP('x'), "10.9.9.9:8443", "{}", base::time::Unix(kStart)).ok());

  PeerGone first = S().DeletePeer(ctx_, FP('a'));
  EXPECT_TRUE(first.existed);
  EXPECT_TRUE(first.err.ok());
  EXPECT_EQ(Count("fleet_peers"), 0);
  EXPECT_EQ(Count("fleet_through"), 0);
  EXPECT_EQ(Count("fleet_far"), 0);

  // A telling left behind by a peer whose row went some other way.
  Exec("INSERT INTO fleet_through (fingerprint, via, cert, hops) VALUES (?, ?, x'00', 2)", {FP('y'), FP('a')});
  PeerGone second = S().DeletePeer(ctx_, FP('a'));
  // existed reports only whether a pairing row was removed. The clearing runs either way, so a
  // caller must not read false as nothing having been done.
  EXPECT_FALSE(second.existed);
  EXPECT_TRUE(second.err.ok());
  EXPECT_EQ(Count("fleet_through"), 0);
}

// ---- codes ----

TEST_F(PeersAndCodesTest, CodeLivesUntilTheWholeSecondBeforeTenMinutes) {
  // Ten minutes on is 12:10:00.7, cut to 12:10:00, so this code lives 9 minutes 59.3 seconds.
  // Cutting also makes the returned time equal to what is stored, which holds whole seconds only.
  Time made = base::time::DateUTC(2026, 3, 7, 12, 0, 0, 700000000);
  Result<Time> exp = S().PutCodeFor(ctx_, "482913", "ann", "pair", made);
  ASSERT_TRUE(exp.ok()) << exp.error().message();
  EXPECT_EQ(*exp, base::time::DateUTC(2026, 3, 7, 12, 10, 0));

  struct {
    Time at;
    bool valid;
  } cases[] = {
      {made, true},
      {base::time::DateUTC(2026, 3, 7, 12, 9, 59, 999000000), true},
      {base::time::DateUTC(2026, 3, 7, 12, 10, 0), false},
      {base::time::DateUTC(2026, 3, 7, 12, 30, 0), false},
  };
  // CurrentCode compares whole seconds and needs expires to be strictly greater: 12:09:59.999
  // counts as 12:09:59 and still passes, while 12:10:00 does not.
  for (const auto& c : cases) {
    Result<std::optional<PairingCode>> cur = S().CurrentCode(ctx_, c.at);
    ASSERT_TRUE(cur.ok()) << cur.error().message();
    ASSERT_EQ(cur->has_value(), c.valid) << c.at.FormatRFC3339Nano();
    if (!c.valid) continue;
    EXPECT_EQ((*cur)->Code, "482913");
    EXPECT_EQ((*cur)->Expires, *exp);
    EXPECT_EQ((*cur)->Expires.ZoneOffset(), kLocalOffset);
  }
  // Outlived, the code is ignored but stays until something replaces it.
  EXPECT_EQ(Count("fleet_codes"), 1);
  // CodeMadeBy and CodePurpose look up the code alone and ignore its expiry, so an answer from
  // them does not mean the code still works; only CurrentCode checks that.
  EXPECT_EQ(S().CodeMadeBy(ctx_, "482913"), "ann");
}

TEST_F(PeersAndCodesTest, TwentyWrongProofsEndTheCodeForEverybody) {
  Time now = base::time::Unix(kStart);
  ASSERT_TRUE(S().PutCodeFor(ctx_, "482913", "ann", "pair", now).ok());
  // A code starts with 20 tries, so 19 misses leave exactly one and the code is still offered.
  // Stopping here pins the limit from below, and the next miss pins it from above.
  for (int i = 0; i < 19; i++) ASSERT_TRUE(S().MissCode(ctx_, "482913").ok());
  ASSERT_TRUE(S().MissCode(ctx_, "000000").ok());  // another code counts against nothing
  Result<std::optional<PairingCode>> cur = S().CurrentCode(ctx_, now);
  ASSERT_TRUE(cur.ok());
  EXPECT_TRUE(cur->has_value());
  EXPECT_EQ(Int("SELECT tries FROM fleet_codes"), 1);

  // The twentieth miss brings tries to 0, and MissCode deletes the row in the same transaction, so
  // no spent-out code stays behind to be looked up.
  ASSERT_TRUE(S().MissCode(ctx_, "482913").ok());
  cur = S().CurrentCode(ctx_, now);
  ASSERT_TRUE(cur.ok());
  EXPECT_FALSE(cur->has_value());
  EXPECT_EQ(Count("fleet_codes"), 0);
  EXPECT_EQ(S().CodePurpose(ctx_, "482913"), "");
}

// PutCodeFor empties the whole table before it inserts, so there is at most one code at a time,
// whoever made it and whatever it is for. The earlier code stops working at once, though it had
// minutes left.
TEST_F(PeersAndCodesTest, ANewCodeReplacesAnyEarlierOne) {
  Time now = base::time::Unix(kStart);
  ASSERT_TRUE(S().PutCodeFor(ctx_, "111111", "ann", "pair", now).ok());
  EXPECT_EQ(S().CodePurpose(ctx_, "111111"), "pair");
  ASSERT_TRUE(S().PutCodeFor(ctx_, "222222", "bob", "share:" + FP('a'), now.Add(base::time::kMinute)).ok());
  EXPECT_EQ(Count("fleet_codes"), 1);
  EXPECT_EQ(S().CodePurpose(ctx_, "111111"), "");
  EXPECT_EQ(S().CodeMadeBy(ctx_, "111111"), "");
  EXPECT_EQ(S().CodePurpose(ctx_, "222222"), "share:" + FP('a'));
  EXPECT_EQ(S().CodeMadeBy(ctx_, "222222"), "bob");
  // The new row starts with the full 20 tries; misses against an earlier code are not carried
  // over.
  EXPECT_EQ(Int("SELECT tries FROM fleet_codes"), 20);

  // Only the call that removed the code spent it.
  Result<bool> spent = S().SpendCode(ctx_, "111111");  // long gone: nothing happens
  ASSERT_TRUE(spent.ok());
  EXPECT_FALSE(*spent);
  EXPECT_EQ(Count("fleet_codes"), 1);
  // SpendCode is a single DELETE, and its row count is the answer. Of two joiners with the same
  // code only one can remove the row, so no separate check beforehand is needed, and adding one
  // would open a gap between check and removal.
  spent = S().SpendCode(ctx_, "222222");
  ASSERT_TRUE(spent.ok());
  EXPECT_TRUE(*spent);
  EXPECT_EQ(Count("fleet_codes"), 0);
  spent = S().SpendCode(ctx_, "222222");
  ASSERT_TRUE(spent.ok());
  EXPECT_FALSE(*spent) << "a second joiner with the same code";
  ASSERT_TRUE(S().PutCodeFor(ctx_, "333333", "ann", "pair", now).ok());
  ASSERT_TRUE(S().EndCode(ctx_).ok());
  EXPECT_EQ(Count("fleet_codes"), 0);
}

// The old code is deleted before the new one is inserted, so a refused insert comes when the old
// row is already gone inside the transaction. PutCodeFor returns without committing, and the old
// code must still be there afterwards.
TEST_F(PeersAndCodesTest, AFailedNewCodeLeavesTheShownOne) {
  Time now = base::time::Unix(kStart);
  ASSERT_TRUE(S().PutCodeFor(ctx_, "111111", "ann", "pair", now).ok());
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON fleet_codes WHEN NEW.code = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Result<Time> r = S().PutCodeFor(ctx_, "bad", "ann", "pair", now);
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_EQ(S().CodePurpose(ctx_, "111111"), "pair");
}

// ---- machines seen through paired ones ----

TEST_F(ThroughTest, ATellingIsStoredOneHopFurtherAndTwiceNamedKeepsTheShorterWay) {
  // y is named twice in one telling, first the long way and then the short one. The later entry
  // wins because it is nearer, 1 hop against 3, and is stored as 2; its name and certificate must
  // come along, not only its distance.
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('x', 1), Told('y', 3, "old", Cert('o')), Told('y', 1, "new")}).ok());
  EXPECT_EQ(Int("SELECT hops FROM fleet_through WHERE fingerprint = ?", {FP('x')}), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM fleet_through WHERE fingerprint = ?", {FP('y')}), 1);
  EXPECT_EQ(Int("SELECT hops FROM fleet_through WHERE fingerprint = ?", {FP('y')}), 2);

  Result<store::Peer> y = S().ThroughPeer(ctx_, FP('y'));
  ASSERT_TRUE(y.ok()) << y.error().message();
  EXPECT_EQ(y->Name, "new");
  EXPECT_EQ(y->Cert, Cert('y'));
  EXPECT_EQ(y->Via, FP('a'));
  // The teller's name is that of its pairing here, "beta" for fingerprint a; the telling itself
  // carries only the names of the machines told of.
  EXPECT_EQ(y->ViaName, "beta");
  EXPECT_EQ(y->Share, "see");
  EXPECT_EQ(y->Address, "relay:y");
  // These come from records of direct contact, and y was never paired nor reported through
  // FarSeen, so they stay empty instead of taking over the teller's values.
  EXPECT_TRUE(y->PairedAt.IsZero() && y->LastSeen.IsZero() && y->FactsAt.IsZero());
  EXPECT_TRUE(y->PairedBy.empty());

  // A new telling replaces the old one whole.
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('x', 4)}).ok());
  EXPECT_EQ(Int("SELECT hops FROM fleet_through WHERE fingerprint = ?", {FP('x')}), 5);
  // y was missing from the second telling, so it is gone: SetThrough replaces a peer's whole list
  // and does not merge into it.
  EXPECT_TRUE(errors::Is(S().ThroughPeer(ctx_, FP('y')).error(), ErrNoPeer));
}

TEST_F(ThroughTest, EachMachineIsListedOnceThroughTheNearestTelling) {
  // x: a says 3 away, b says 2: through b. w: both say 1; b ("alpha")
  // sorts first by name. v: only a tells of it.
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('x', 3), Told('w', 1), Told('v', 1)}).ok());
  ASSERT_TRUE(S().SetThrough(ctx_, FP('b'), {Told('x', 2), Told('w', 1)}).ok());
  Result<std::vector<store::Peer>> list = S().ThroughPeers(ctx_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  // Distances are the stored ones, one more than told: x is 4 away through a and 3 through b, so b
  // wins. w is 2 away through both, and "alpha" sorts before "beta". The list itself is ordered by
  // machine name, not by distance.
  EXPECT_THAT(Names(*list), ElementsAre("v@2/beta", "w@2/alpha", "x@3/alpha"));

  // On equal distance and equal names, the smaller fingerprint.
  Exec("UPDATE fleet_peers SET name = 'same'");
  list = S().ThroughPeers(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // Entry 1 is w. With both tellers now called "same", the tie falls to the fingerprint and the
  // way flips from b to a.
  EXPECT_EQ((*list)[1].Via, FP('a'));
}

TEST_F(ThroughTest, PairedMachinesAndUnpairedTellersAreLeftOut) {
  // b is paired here itself, so a's telling of it must not show it a second time as a machine
  // reached through somebody.
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('b', 1), Told('x', 1)}).ok());
  // A row whose via went without its telling being cleared.
  Exec("INSERT INTO fleet_through (fingerprint, via, cert, hops) VALUES (?, ?, x'00', 2)", {FP('z'), FP('q')});
  Result<std::vector<store::Peer>> list = S().ThroughPeers(ctx_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Fingerprint, FP('x'));
  // The single lookup follows the same two rules as the list: a paired machine is not found this
  // way, nor is one whose teller is not paired.
  EXPECT_TRUE(errors::Is(S().ThroughPeer(ctx_, FP('b')).error(), ErrNoPeer));
  EXPECT_TRUE(errors::Is(S().ThroughPeer(ctx_, FP('z')).error(), ErrNoPeer));
}

// A far record belongs to the machine told of and not to one teller. x is told of by a alone and y
// by both, so ending the tellings one after the other shows when each record goes.
TEST_F(ThroughTest, FarRecordsLiveWhileSomeTellingNamesTheirMachine) {
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('x', 1), Told('y', 1)}).ok());
  ASSERT_TRUE(S().SetThrough(ctx_, FP('b'), {Told('y', 1)}).ok());
  ASSERT_TRUE(S().FarSeen(ctx_, FP('x'), "10.9.9.9:8443", "{\"n\":1}", base::time::Unix(kStart + 10)).ok());
  // An empty address still makes a record with facts and times; the address then shown is the one
  // from the telling.
  ASSERT_TRUE(S().FarSeen(ctx_, FP('y'), "", "{}", base::time::Unix(kStart + 10)).ok());

  // An empty address keeps the last one; the facts and times move on.
  ASSERT_TRUE(S().FarSeen(ctx_, FP('x'), "", "{\"n\":2}", base::time::Unix(kStart + 20)).ok());
  Result<store::Peer> x = S().ThroughPeer(ctx_, FP('x'));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->Address, "10.9.9.9:8443");  // where it answered here beats where a tells of it
  EXPECT_EQ(x->Facts, "{\"n\":2}");
  EXPECT_EQ(x->LastSeen.Unix(), kStart + 20);
  EXPECT_EQ(x->FactsAt.Unix(), kStart + 20);
  EXPECT_EQ(x->LastSeen.ZoneOffset(), 0);
  Result<store::Peer> y = S().ThroughPeer(ctx_, FP('y'));
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->Address, "relay:y");  // never answered at an address of its own

  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {}).ok());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM fleet_far WHERE fingerprint = ?", {FP('x')}), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM fleet_far WHERE fingerprint = ?", {FP('y')}), 1);  // b still tells of it
  // b held the last telling of y, so unpairing it has to remove y's far record as well as b's own
  // rows.
  ASSERT_TRUE(S().DeletePeer(ctx_, FP('b')).existed);
  EXPECT_EQ(Count("fleet_far"), 0);
  EXPECT_EQ(Count("fleet_through"), 0);
}

TEST_F(ThroughTest, AFailedTellingLeavesThePreviousOne) {
  ASSERT_TRUE(S().SetThrough(ctx_, FP('a'), {Told('x', 1)}).ok());
  ASSERT_TRUE(S().FarSeen(ctx_, FP('x'), "", "{}", base::time::Unix(kStart)).ok());
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON fleet_through WHEN NEW.fingerprint = '" + FP('r') +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The telling names y and r, and only r is refused. The whole call must be undone: x is back, y
  // was not kept, and the far record of x survives although the new telling leaves x out.
  EXPECT_EQ(S().SetThrough(ctx_, FP('a'), {Told('y', 1), Told('r', 1)}).message(), "refused");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM fleet_through WHERE fingerprint = ?", {FP('x')}), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM fleet_through WHERE fingerprint = ?", {FP('y')}), 0);
  EXPECT_EQ(Count("fleet_far"), 1);
}

TEST(ThroughJson, CertIsBase64BothWays) {
  // The bytes include a zero and an 0xff, which is not valid UTF-8, so the certificate cannot
  // travel as a plain JSON string. Four bytes become eight base64 characters, padding included.
  Through t{FP('a'), std::string("\x30\x82\x00\xff", 4), "attic", "relay:r1", 1};
  Result<std::string> text = base::json::Marshal(t);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"fingerprint\":\"" + FP('a') +
                       "\",\"cert\":\"MIIA/w==\",\"name\":\"attic\",\"address\":\"relay:r1\",\"hops\":1}");
  // Decoded as a list with one entry, so the base64 field is also read back inside an array.
  Result<std::vector<Through>> back = base::json::Decode<std::vector<Through>>("[" + *text + "]");
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Cert, t.Cert);
  EXPECT_EQ((*back)[0].Hops, 1);
  // "!" is outside the base64 alphabet. The decode has to fail as a whole, not hand back a Through
  // with an empty or shortened certificate.
  Result<Through> bad = base::json::Decode<Through>("{\"cert\":\"M!\"}");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace zevra::store
