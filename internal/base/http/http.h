// The whole HTTP layer in one include: connections, messages, server,
// client, reverse proxy and file server (TLS is base/tls). Components that need only
// one part include its own header.
#pragma once

#include "internal/base/http/client.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/file_server.h"
#include "internal/base/http/header.h"
#include "internal/base/http/message.h"
#include "internal/base/http/proxy.h"
#include "internal/base/http/server.h"
#include "internal/base/http/url.h"
