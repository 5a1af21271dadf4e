#pragma once
// The testbed owns its kernel handles as the module does; INVALID_HANDLE_VALUE
// counts as none.
#include "framework/unique_resource.h"

namespace testbed {

using unique_handle = qz::framework::unique_handle;

}  // namespace testbed
