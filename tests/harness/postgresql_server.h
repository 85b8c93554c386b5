/*
 * A PostgreSQL server of a test's own, the real resource manager of the XA
 * tests: initdb in a scratch directory under the test's root, started with
 * pg_ctl listening only on a Unix socket in that directory (no TCP), trust
 * authentication for the one database user, prepared transactions allowed,
 * and stopped when the object goes (or by Stop, Kill and Start again for a
 * restart).
 *
 * PostgreSQL refuses to run as root: a test running as root runs the server
 * as the product's user "kjm", or "nobody" where that user is missing, and
 * gives it the directory. Where the server cannot be made (no PostgreSQL
 * binaries, initdb or the start failing) Start says why, and the test
 * reports itself skipped with that reason.
 *
 * The open string of the test's XA switch (postgresql_switch.cpp) comes
 * from OpenString: "host=<socket dir> port=<port> user=<user>
 * dbname=<database>", the form later tests reuse unchanged.
 */
#ifndef KJM_POSTGRESQL_SERVER_H
#define KJM_POSTGRESQL_SERVER_H

#include <memory>
#include <string>

namespace kjmtest {

class PostgresServer {
 public:
  // Makes and starts a server in dir (created): null with *whyNot when it cannot. durable: its
  // commits are synced (fsync on), as a measurement beside our own forced log needs; the tests
  // run with fsync off, right for process kills, not for power cuts.
  static std::unique_ptr<PostgresServer> Start(const std::string &dir, std::string *whyNot, bool durable = false);
  ~PostgresServer();
  PostgresServer(const PostgresServer &) = delete;
  PostgresServer &operator=(const PostgresServer &) = delete;

  // A clean stop, a kill of every server process (as a crash would leave it), a start again.
  bool Stop();
  bool Kill();
  bool Restart(std::string *whyNot);

  // The switch's open string, and the pieces of it.
  std::string OpenString() const;
  const std::string &SocketDir() const { return dir_; }
  int Port() const { return port_; }

  // Runs SQL through psql: the rows, one per line, fields separated by '|'; false on failure
  // (the error text in *out).
  bool Sql(const std::string &sql, std::string *out = nullptr) const;

 private:
  PostgresServer() = default;
  bool pg_ctl(const std::string &arguments, std::string *output) const;
  std::string dir_, data_, bin_, runAs_, log_;
  int port_ = 5432;
  bool running_ = false;
};

}  // namespace kjmtest

#endif
