// The link between a connection and the queries registered with it. Not
// part of the layer's interface; include only from the layer's own source
// files.
#pragma once

namespace tarvo::db::detail {

// What a connection tells its registered queries. Called on the thread
// that uses the connection; never throws.
class QueryLink {
 public:
  virtual ~QueryLink() = default;
  virtual void TransactionEnding() noexcept = 0;  // close an open cursor
  virtual void ConnectionClosing() noexcept = 0;  // release the statement handle
  virtual void DatabaseGone() noexcept = 0;       // the connection object is destroyed
};

}  // namespace tarvo::db::detail
