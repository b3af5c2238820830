// The pass-through tunnel: an allowed request goes to its origin unfiltered,
// and bytes flow both ways on the browser connection's thread; every further
// request head in it is decided like a first request (CTunnelRouter) before
// it goes anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/net.h"
#include "proxy/tunnel_router.h"

// What a tunnel does with a request its router answers itself (an
// ETS_ANSWER or ETS_REFUSE step): send that answer to the browser. Called on
// the tunnel's thread after the origin has answered what it was sent before;
// the tunnel then ends.
using TunnelAnswer = std::function<void(const CTunnelStep& step)>;

// Connects to host:port and runs the tunnel; returns when it has ended, with
// the origin socket closed. The browser socket stays open (its connection
// closes it). `next`: bytes the browser sent after the first request, which
// are routed before anything else is read. Without a `decider` every further
// request goes where its host points, unchecked (only for tests of the tunnel
// itself).
void PassThrough(platform::SOCKET browser, const std::string& host, uint16_t port,
                 const std::string& initial, const std::string& next = std::string(),
                 const CTunnelRouter::Decider& decider = {}, const TunnelAnswer& answer = {});

// The two-way tunnel. `origin` and `label` ("host:port") follow the requests
// that move the tunnel to another origin; on return `origin` is the socket the
// caller must close (INVALID_SOCKET when a reconnect failed). Every browser
// byte, `next` first, goes through `router`. Returns 0.
int TunnelLoop(platform::SOCKET browser, platform::SOCKET& origin, std::string& label,
               const std::string& initial, CTunnelRouter& router, const std::string& next,
               const TunnelAnswer& answer);
