// The guards of the native paths and their building at the end of loading.
// What each guard proves is declared beside its body, with the body's own
// lookup sites (guard::Site); what is known about the outside objects is in
// crypto/genuine.cpp.
#include "native/paths.h"

#include "crypto/genuine.h"
#include "native/openssl.h"

namespace quillon::native {

guard::Guard digest_guard;
guard::Guard token_guard;
guard::Guard decrypt_guard;
guard::Guard record_guard;
guard::Guard duration_guard;
guard::Guard payload_guard;

void prepare() noexcept {
#ifdef QUILLON_NATIVE
    guard::unwrap_module = facility::genuine::proxied_module;
    record_guard.build();
    duration_guard.build();
    openssl::load();
    if (openssl::available()) {
        digest_guard.build();
        token_guard.build();
        decrypt_guard.build();
        payload_guard.build();
    }
#endif
}

}  // namespace quillon::native
