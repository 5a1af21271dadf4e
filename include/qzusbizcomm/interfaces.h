#pragma once
// The object model the host talks to. These declarations cross module
// boundaries: they stay in the subset of C++ whose vtable layout MSVC and
// MinGW g++ agree on (no virtual destructors, no struct returns, no overloaded
// virtuals, no virtual inheritance). Freestanding: only <stdint.h>.
#include "qzusbizcomm/interface_id.h"

namespace qz {

// {66551AB3-FCA3-BC90-5F42-C5F792E24B51}
inline constexpr interface_id IID_IQzBaseInterface{
    0x66551AB3, 0xFCA3, 0xBC90, {0x5F, 0x42, 0xC5, 0xF7, 0x92, 0xE2, 0x4B, 0x51}};
// {414E2323-04D0-9833-7641-887C5D8252E9}
inline constexpr interface_id IID_IServPlugin{
    0x414E2323, 0x04D0, 0x9833, {0x76, 0x41, 0x88, 0x7C, 0x5D, 0x82, 0x52, 0xE9}};
// {4D025FE6-64B9-B014-784A-A99D277DDC97}
inline constexpr interface_id IID_IUsbImmunizerClient{
    0x4D025FE6, 0x64B9, 0xB014, {0x78, 0x4A, 0xA9, 0x9D, 0x27, 0x7D, 0xDC, 0x97}};
// {17F27D6E-37D8-A2A5-B24E-A026D207C896}
inline constexpr interface_id IID_IUsbImmunizerProxy{
    0x17F27D6E, 0x37D8, 0xA2A5, {0xB2, 0x4E, 0xA0, 0x26, 0xD2, 0x07, 0xC8, 0x96}};
// {77F5F620-B8B3-9E2E-E747-3DE7B3B91454}
inline constexpr interface_id IID_IUsbImmunizer{
    0x77F5F620, 0xB8B3, 0x9E2E, {0xE7, 0x47, 0x3D, 0xE7, 0xB3, 0xB9, 0x14, 0x54}};

}  // namespace qz

class IQzBaseInterface {
public:
    virtual void* GetInterface(const qz::interface_id* iid) = 0;

protected:
    ~IQzBaseInterface() = default;
};

class IServPlugin : public IQzBaseInterface {
public:
    // service_main: the host's service object (the proxy uses it, the client ignores it).
    virtual uint32_t Init(void* service_main) = 0;
    virtual void UnInit() = 0;
    virtual uint32_t Start() = 0;
    virtual void Stop() = 0;

protected:
    ~IServPlugin() = default;
};

struct drive_info {
    bool removable;
    bool immunized;
};
static_assert(sizeof(drive_info) == 2, "drive_info is two bytes");

class IUsbImmunizer {
public:
    // Slot 0 is one deleting-destructor slot, as MSVC lays it out: destroys the
    // object and, when bit 0 of flags is set, frees its memory.
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    virtual uint32_t GetDriveInfo(const wchar_t* drive, drive_info* info) = 0;
    virtual uint32_t ImmunizeDrive(const wchar_t* drive) = 0;

protected:
    ~IUsbImmunizer() = default;
};

class IUsbImmunizerClient : public IServPlugin, public IUsbImmunizer {
public:
    virtual void Destroy() = 0;

protected:
    ~IUsbImmunizerClient() = default;
};

class IUsbImmunizerProxy : public IServPlugin, public IUsbImmunizer {
public:
    virtual void Destroy() = 0;

protected:
    ~IUsbImmunizerProxy() = default;
};

// The factory every plug-in library of the framework exports.
extern "C" {
typedef uint32_t (*QzCreateObjectFn)(const wchar_t* name, const qz::interface_id* iid, void** object);
typedef void (*QzDestroyObjectFn)(const wchar_t* name, void* object);
}
