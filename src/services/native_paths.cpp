// The guards of the native paths and their building at the end of loading.
// What each guard proves is declared beside its body, with the body's own
// lookup sites (frame::guard::Site); what is known about the outside objects
// is in facility/genuine.cpp.
#include "services/native_paths.h"

#include "facility/genuine.h"
#include "kernels/openssl.h"

namespace quillon::services {

frame::guard::Guard digest_guard;
frame::guard::Guard token_guard;
frame::guard::Guard decrypt_guard;
frame::guard::Guard record_guard;
frame::guard::Guard duration_guard;
frame::guard::Guard payload_guard;

void prepare() noexcept {
#ifdef QUILLON_NATIVE
    frame::guard::unwrap_module = facility::genuine::proxied_module;
    frame::guard::read_proxy = facility::genuine::proxy_attribute;
    record_guard.build();
    duration_guard.build();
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
