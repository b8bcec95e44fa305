// zevra-devaccount: the first account of a database that has none. A machine
// installed from the live image gets its first account from the machine
// install; a development run and an installation from the Debian package
// (its postinst) have none, so this makes one administrator holding the
// published first-sign-in password, which the first sign-in then asks to
// change. A database that has any account already is left alone.
#include <cstdio>
#include <string>

#include "internal/api/server.h"
#include "internal/base/context/context.h"
#include "internal/base/flags/flags.h"
#include "internal/base/log/log.h"
#include "internal/store/store.h"

int main(int argc, char** argv) {
  zevra::base::flags::FlagSet flags(argc > 0 ? argv[0] : "zevra-devaccount");
  std::string* db = flags.String("db", "run/db/zevra.db", "the database of the development zevra-api");
  std::string* name = flags.String("user", "admin", "name of the administrator to make");
  flags.ParseOrExit(argc, argv);
  zevra::base::log::Logger logger("zevra-devaccount: ");

  auto ctx = zevra::base::context::Background();
  auto st = zevra::store::Store::Open(*db);
  if (!st.ok()) logger.Fatal(st.error());
  auto users = (*st)->ListUsers(ctx);
  if (!users.ok()) logger.Fatal(users.error());
  if (!users->empty()) {
    std::printf("%s already has %zu account(s); none made\n", db->c_str(), users->size());
    return 0;
  }
  auto id = (*st)->CreateUser(ctx, *name, "", zevra::api::kFirstSignInPassword, {"admin"});
  if (!id.ok()) logger.Fatal(id.error());
  if (auto err = (*st)->Close(); !err.ok()) logger.Fatal(err);
  std::printf("made the administrator %s with the first-sign-in password %s\n", name->c_str(),
              zevra::api::kFirstSignInPassword);
  return 0;
}
