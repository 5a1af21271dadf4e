#pragma once
// The module's two exports: the framework's factory contract.
#include <stdint.h>

#include "qzusbizcomm/interfaces.h"

extern "C" {
uint32_t QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object) noexcept;
void QzDestroyObject(const wchar_t* name, void* object) noexcept;
}
