// The process-wide state itself (state.h), filled by loading.
#include "frame/state.h"

namespace quillon::frame {

State state;

}  // namespace quillon::frame
