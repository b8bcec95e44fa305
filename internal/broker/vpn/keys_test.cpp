/*
 * Checks where the keys come from when a tunnel is rendered from a model sent without them. wgKeys
 * supplies them either from a tunnel it was told to hold for a limited time or from the model
 * stored by the commit manager. Each test fills one of these sources or none, calls
 * renderWGRequest and looks for the keys in the rendered body.
 */
#include "internal/broker/vpn/fixture_test.h"

namespace zevra::broker::vpn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char* const kNoKey = "this tunnel's key is not on the zevra: set the tunnel up, or import its configuration, again";

class Keys : public VPNTest {
 public:
  // What the VPN module sends back: the public view.
  static std::string Sent(const wgconf::Config& m) { return *json::Marshal(m.Stripped()); }
  // With a null manager, hold is the only source of keys. The clock is read at each use, so
  // Advance ages what is held.
  wgKeys Make(std::shared_ptr<commit::CommitManager> mgr) {
    return wgKeys(std::move(mgr), [this] { return clock_.Now(); });
  }
};

TEST_F(Keys, HeldForTenMinutesExactly) {
  struct Case {
    int64_t after_sec;
    bool rendered;
  };
  // The limit is inclusive: 600 seconds still renders, 601 does not. The clock runs on from case
  // to case, but each case holds its model anew, so the age starts from zero.
  for (const Case c : {Case{0, true}, Case{600, true}, Case{601, false}}) {
    wgKeys keys = Make(nullptr);
    wgconf::Config m = Model();
    keys.hold(m);
    clock_.Advance(c.after_sec * base::time::kSecond);
    errors::Result<renderedModel> r = renderWGRequest(Sent(m), keys);
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (c.rendered) {
      EXPECT_THAT(r->out.Problems, IsEmpty()) << c.after_sec;
      EXPECT_THAT(r->out.Body, HasSubstr("PrivateKey = " + m.PrivateKey)) << c.after_sec;
      EXPECT_THAT(r->out.Body, HasSubstr("PresharedKey = " + m.Peers[0].PresharedKey)) << c.after_sec;
    } else {
      EXPECT_THAT(r->out.Problems, ElementsAre(kNoKey)) << c.after_sec;
      EXPECT_EQ(r->out.Body, "");
    }
  }
}

TEST_F(Keys, ACallersOwnKeysAreNeverUsed) {
  wgKeys keys = Make(nullptr);
  // A private key of the caller's and a public key nobody holds.
  wgconf::Config own = Model();
  errors::Result<renderedModel> r = renderWGRequest(*json::Marshal(own), keys);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->out.Problems, ElementsAre(kNoKey));
  // The key the caller sent must be gone from the model as well, not just unused in the text.
  EXPECT_EQ(r->model.PrivateKey, "");

  // A held tunnel: the caller's preshared key for a peer the keys do not
  // know is dropped, and the held peer's own is used.
  wgconf::Config m = Model();
  keys.hold(m);
  wgconf::Config sent = m.Stripped();
  sent.Peers[0].PresharedKey = own.Peers[0].PresharedKey;
  wgconf::Peer extra;
  extra.Name = "laptop";
  extra.PublicKey = own.Peers[0].PublicKey;
  extra.AllowedIPs = {"10.9.0.3/32"};
  extra.PresharedKey = own.Peers[0].PresharedKey;
  sent.Peers.push_back(extra);
  r = renderWGRequest(*json::Marshal(sent), keys);
  ASSERT_TRUE(r.ok());
  ASSERT_THAT(r->out.Problems, IsEmpty());
  EXPECT_THAT(r->out.Body, HasSubstr("PresharedKey = " + m.Peers[0].PresharedKey));
  // The same foreign key was sent for the held peer and for the unknown one, so this one check
  // covers both.
  EXPECT_THAT(r->out.Body, ::testing::Not(HasSubstr(own.Peers[0].PresharedKey)));
}

TEST_F(Keys, TheStoredModelServesAtAnyTimeAndAfterARestart) {
  wgconf::Config m = Model();
  // The model is stored without peers, and an empty list must come back as an empty list.
  m.Peers.clear();
  StoreModel(m);
  // Far beyond the ten minutes, and hold is never called here, so only the stored model can supply
  // the key.
  clock_.Advance(48 * base::time::kHour);
  // A new set of keys, as after a restart of the broker.
  wgKeys keys = Make(Manager());
  errors::Result<renderedModel> r = renderWGRequest(Sent(m), keys);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->out.Problems, IsEmpty());
  EXPECT_THAT(r->out.Body, HasSubstr("PrivateKey = " + m.PrivateKey));
  EXPECT_THAT(r->model.Peers, IsEmpty());
}

TEST_F(Keys, NothingSentIsAProblemAndNoTunnelAnError) {
  wgKeys keys = Make(nullptr);
  errors::Result<renderedModel> r = renderWGRequest("null", keys);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r->out.Problems, ElementsAre("no model was sent; the zevra renders the tunnel from it"));
  EXPECT_FALSE(renderWGRequest("[1]", keys).ok());
}

}  // namespace
}  // namespace zevra::broker::vpn
