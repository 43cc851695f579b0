// The fail-point hook (see qtfail.h).
#include "core/qtfail.h"

QtFailHook qtFailHook = nullptr;
