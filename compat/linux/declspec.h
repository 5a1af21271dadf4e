#pragma once
// Included into every source of the Linux host build: what a DLL exports it
// marks so; the rest of an ELF object is hidden from other modules (see
// cmake/linux_host.cmake).
#define __declspec(attribute) QZ_DECLSPEC_##attribute
#define QZ_DECLSPEC_dllexport __attribute__((visibility("default")))
#define QZ_DECLSPEC_dllimport
