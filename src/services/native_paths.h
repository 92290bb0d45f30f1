// The native paths: which guard each body consults, and their preparation
// at the end of loading.
#pragma once

#include "frame/guard.h"

namespace quillon::services {

// One guard per body that has a native path.
extern frame::guard::Guard digest_guard;   // get_password_hash
extern frame::guard::Guard token_guard;    // gen_auth_token
extern frame::guard::Guard decrypt_guard;  // decrypt_auth_token
extern frame::guard::Guard record_guard;   // encode_signature
extern frame::guard::Guard duration_guard; // display_time
extern frame::guard::Guard payload_guard;  // rest_decrypt's decryption

// Records the load-time bindings and seals the guards.  Called once the
// namespace is complete; a guard that cannot be built stays unsealed (its
// body keeps to the interpreter route) and loading goes on.
void prepare() noexcept;

}  // namespace quillon::services
