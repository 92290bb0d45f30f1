// The guards of the native paths and their building at the end of loading.
// What each guard proves is declared beside its body, with the body's own
// lookup sites (guard::Site); what is known about the outside objects
// is in facility/genuine.cpp.
#include "services/guards.h"

#include "compat.h"
#include "facility/genuine.h"
#include "kernels/openssl.h"

namespace quillon::services {

guard::Guard digest_guard;
guard::Guard token_guard;
guard::Guard decrypt_guard;
guard::Guard record_guard;
guard::Guard duration_guard;
guard::Guard payload_guard;

void prepare() noexcept {
#ifdef QUILLON_NATIVE
    guard::unwrap_module = facility::genuine::proxied_module;
    guard::read_proxy = facility::genuine::proxy_attribute;
    record_guard.build();
    duration_guard.build();
    compat::find_int_text_limit();
    kernels::openssl::load();
    if (kernels::openssl::available()) {
        digest_guard.build();
        token_guard.build();
        decrypt_guard.build();
        payload_guard.build();
    }
#endif
}

}  // namespace quillon::services
