// One client connection, from the accepted socket to its end. Private to the sftpd module.
#pragma once

#include <memory>

#include "base/log.h"
#include "base/net.h"
#include "session/session.h"
#include "sftpd/sftpd.h"
#include "sftpd/internal/ssh.h"

namespace tarnwick::sftpd {

// Serves `conn` in the calling thread until the client leaves, the connection is closed from
// outside (Conn::Close: Server::Stop, Disconnect) or a watcher ends it. Logs "connect" first and
// "disconnect" last, with everything of the session in between. `log` carries "proto".
//
// The libssh session lives and dies in this call: nothing else may touch it.
void ServeConnection(const Options& opts, const Logger& log, SshBind& bind, Conn& conn,
                     const std::shared_ptr<session::Session>& sess);

}  // namespace tarnwick::sftpd
