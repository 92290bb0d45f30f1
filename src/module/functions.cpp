// The function table and the wrappers between the interpreter's calling
// conventions and the bodies.
#include "module/functions.h"

#include "frame/binding.h"
#include "frame/state.h"
#include "services/bodies.h"

namespace quillon::module::functions {

namespace {

using frame::binding::Signature;

constexpr Signature display_time_sig{
    "display_time",                                // name
    "quillon.display_time",                        // qualname
    52,                                            // head_line
    2,                                             // param_count
    1,                                             // required_count
    {&state.str_seconds, &state.str_granularity},  // params
    {nullptr, &state.int_2},                       // defaults
};
constexpr Signature gen_auth_token_sig{
    "gen_auth_token",                                        // name
    "quillon.gen_auth_token",                                // qualname
    71,                                                      // head_line
    3,                                                       // param_count
    3,                                                       // required_count
    {&state.str_token_data, &state.str_key, &state.str_iv},  // params
    {},                                                      // defaults: none
};
constexpr Signature decrypt_auth_token_sig{
    "decrypt_auth_token",                              // name
    "quillon.decrypt_auth_token",                      // qualname
    81,                                                // head_line
    3,                                                 // param_count
    3,                                                 // required_count
    {&state.str_data, &state.str_key, &state.str_iv},  // params
    {},                                                // defaults: none
};
constexpr Signature rest_decrypt_sig{
    "rest_decrypt",                              // name
    "quillon.rest_decrypt",                      // qualname
    192,                                         // head_line
    2,                                           // param_count
    2,                                           // required_count
    {&state.str_pubkeyf, &state.str_rest_data},  // params
    {},                                          // defaults: none
};

// Positional-and-keyword wrapper: bind, then call the body with the values
// borrowed.  The values that came from the keyword dictionary are held until
// the body returns (the dictionary may be the caller's own, which code run
// during the call may change); the positional ones the argument tuple holds.
template <const Signature &sig, auto body>
PyObject *keywords_wrapper(PyObject *, PyObject *args, PyObject *kwargs) {
    // Every parameter given by position and no keyword: nothing to bind,
    // no error to be had, the tuple holds the values.
    if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && PyTuple_GET_SIZE(args) == sig.param_count) {
        if constexpr (sig.param_count == 2) {
            return body(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1));
        } else {
            return body(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1), PyTuple_GET_ITEM(args, 2));
        }
    }
    PyObject *a[frame::binding::max_params];
    Ref held[frame::binding::max_params];
    if (frame::binding::bind(sig, args, kwargs, a, held) < 0) {
        return nullptr;
    }
    if constexpr (sig.param_count == 2) {
        return body(a[0], a[1]);
    } else {
        return body(a[0], a[1], a[2]);
    }
}

// Single-object wrapper: the interpreter has checked the one argument.
template <auto body>
PyObject *object_wrapper(PyObject *, PyObject *arg) {
    return body(arg);
}

template <const Signature &sig, auto body>
PyMethodDef keywords_def() {
    return {sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keywords_wrapper<sig, body>)),
            METH_VARARGS | METH_KEYWORDS, nullptr};
}

PyMethodDef display_time_def = keywords_def<display_time_sig, services::display_time>();
PyMethodDef get_password_hash_def{"get_password_hash", object_wrapper<services::get_password_hash>, METH_O, nullptr};
PyMethodDef gen_auth_token_def = keywords_def<gen_auth_token_sig, services::gen_auth_token>();
PyMethodDef decrypt_auth_token_def = keywords_def<decrypt_auth_token_sig, services::decrypt_auth_token>();
PyMethodDef encode_signature_def{"encode_signature", object_wrapper<services::encode_signature>, METH_O, nullptr};
PyMethodDef rest_decrypt_def = keywords_def<rest_decrypt_sig, services::rest_decrypt>();

}  // namespace

const Entry table[count] = {
    // def                    name                           head_line
    {&display_time_def,       &state.str_display_time,       display_time_sig.head_line},
    {&get_password_hash_def,  &state.str_get_password_hash,  65},
    {&gen_auth_token_def,     &state.str_gen_auth_token,     gen_auth_token_sig.head_line},
    {&decrypt_auth_token_def, &state.str_decrypt_auth_token, decrypt_auth_token_sig.head_line},
    {&encode_signature_def,   &state.str_encode_signature,   87},
    {&rest_decrypt_def,       &state.str_rest_decrypt,       rest_decrypt_sig.head_line},
};

}  // namespace quillon::module::functions
