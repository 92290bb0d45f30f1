// The guards of the native paths: which guard each body consults, and their
// building at the end of loading.
#pragma once

#include "guard/guard.h"

namespace quillon::services {

// One guard per body that has a native path.
extern guard::Guard digest_guard;   // get_password_hash
extern guard::Guard token_guard;    // gen_auth_token
extern guard::Guard decrypt_guard;  // decrypt_auth_token
extern guard::Guard record_guard;   // encode_signature
extern guard::Guard duration_guard; // display_time
extern guard::Guard payload_guard;  // rest_decrypt's decryption

// Records the load-time bindings and seals the guards.  Called once the
// namespace is complete; a guard that cannot be built stays unsealed (its
// body keeps to the interpreter route) and loading goes on.
void prepare() noexcept;

}  // namespace quillon::services
