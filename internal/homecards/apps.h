// The apps module's cards: "apps", how many installed apps run, and
// "nowplaying", what the media server's clients play.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/cards/cards.h"

namespace zevra::homecards {

// One installed app, in the catalogue's order.
struct App {
  std::string Name;
  bool On = false;         // its service is switched on
  bool Answering = false;  // it answers on its port
  bool Update = false;     // an update is offered
};

// One client of the media server, as the card reads it.
struct Playing {
  std::string ID;
  std::string User;
  std::string Client;
  std::string Device;
  std::string Title;
  std::string Subtitle;
  int64_t Position = 0;  // whole seconds
  int64_t Length = 0;
  bool Paused = false;
  bool IsPlaying = false;  // something is playing
  bool Control = false;    // the client takes remote commands
};

cards::Card Apps(const std::vector<App>& apps);
// connected: the media server is connected to the zevra; problem: why
// asking it failed, "" when it did not.
cards::Card NowPlaying(const std::vector<Playing>& sessions, bool connected, const std::string& problem);
// A playing item's time: "m:ss", from an hour on "h:mm:ss".
std::string clock(int64_t seconds);

}  // namespace zevra::homecards
