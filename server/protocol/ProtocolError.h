// The failures of the protocol's own code, on the server's side and the
// platform's: the envelope's cipher (EEnvelopeError) and the client's
// connection (EClientError).
#pragma once

#include "common/Error.h"

namespace tarvo::server {

class EProtocolError : public ETarvoError {
 public:
  using ETarvoError::ETarvoError;
};

// The cipher failed: "Verschlüsselung fehlgeschlagen [...]" or
// "Entschlüsselung fehlgeschlagen [...]" with OpenSSL's reason.
class EEnvelopeError : public EProtocolError {
 public:
  using EProtocolError::EProtocolError;
};

// The platform's client reached no answer: no host in the address, the
// connection failed, or the answer was cut short.
class EClientError : public EProtocolError {
 public:
  using EProtocolError::EProtocolError;
};

}  // namespace tarvo::server
