// The configuration library, kelvaro.dll, as the platform's own compiler builds
// it (MSVC ABI): its "productinfo" plug-in answers the desktop-name lookups,
// one of them "not found". The lookup interface is a second base of the
// object, so the module reaches it through an adjusted pointer.
#include "freestanding_runtime.h"
#include "qzusbizcomm/product_info_interface.h"

using freestanding::check;
using freestanding::same_text;

namespace {

// The enumerators index slot_names and slot_calls alike, so a new slot needs its name at the same
// position; slot_count must stay last because it sizes both arrays.
enum slot : int { get_interface_slot, init_slot, uninit_slot, start_slot, stop_slot, get_text_slot, slot_count };
const char* const slot_names[slot_count] = {
    "productinfo IServPlugin::GetInterface", "productinfo IServPlugin::Init", "productinfo IServPlugin::UnInit",
    "productinfo IServPlugin::Start",        "productinfo IServPlugin::Stop", "iproduct_info::get_text",
};
unsigned slot_calls[slot_count];

void called(slot s) { ++slot_calls[s]; }

class product_info final : public IServPlugin, public qz::bus::iproduct_info {
public:
    void* GetInterface(const qz::interface_id* iid) override
    {
        called(get_interface_slot);
        return answer(iid);
    }
    // QzCreateObject calls this directly, so creating the object does not raise the count of the
    // GetInterface slot, which is left to calls through the interface.
    void* answer(const qz::interface_id* iid)
    {
        if (!iid) return nullptr;
        // The base identifier is answered through IServPlugin, so both identifiers give the same
        // address, the one QzDestroyObject later compares with.
        if (qz::same_id(*iid, qz::IID_IQzBaseInterface) || qz::same_id(*iid, qz::IID_IServPlugin))
            return static_cast<IServPlugin*>(this);
        // The cast moves the pointer to the second base. Returning plain this as void* would lose
        // that adjustment, and the caller would call through the wrong function table.
        if (qz::same_id(*iid, qz::bus::IID_iproduct_info)) return static_cast<qz::bus::iproduct_info*>(this);
        return nullptr;
    }
    uint32_t Init(void* service_main) override
    {
        called(init_slot);
        check(service_main == nullptr, "productinfo Init with a null service object");
        check(!initialised_, "productinfo Init once");
        initialised_ = true;
        return 0;
    }
    void UnInit() override
    {
        called(uninit_slot);
        // Stop has to come first: it clears started_, and UnInit clears initialised_, which
        // together make idle() true for the final check.
        check(initialised_ && !started_, "productinfo UnInit after Stop");
        initialised_ = false;
    }
    uint32_t Start() override
    {
        called(start_slot);
        check(initialised_, "productinfo Start after Init");
        started_ = true;
        return 0;
    }
    void Stop() override
    {
        called(stop_slot);
        started_ = false;
    }
    const wchar_t* get_text(int32_t group, const wchar_t* key) override
    {
        called(get_text_slot);
        check(started_, "get_text on the started plug-in");
        if (group == 400 && same_text(key, L"Desktop")) return L"Default";
        if (group == 306 && same_text(key, L"app")) return qz::bus::product_info_not_found;
        if (group == 306 && same_text(key, L"vaultex")) return L"VaultDesk";
        // Any other pair counts as a failed check and yields null, which is distinct from the "not
        // found" answer above.
        check(false, "get_text of a known group and key");
        return nullptr;
    }

    bool idle() const { return !initialised_ && !started_; }

private:
    bool initialised_ = false;
    bool started_ = false;
};

constinit product_info the_product_info;
int objects_out = 0;

}  // namespace

extern "C" __declspec(dllexport) uint32_t
    QzCreateObject(const wchar_t* name, const qz::interface_id* iid, void** object)
{
    if (!object) return 87;
    *object = nullptr;
    // The output is already null here, so a caller that gets 1168 for a wrong name, a null
    // identifier or an unknown interface is left with no stale pointer.
    if (!same_text(name, qz::bus::product_info_object_name) || !iid) return 1168;
    void* const answer = the_product_info.answer(iid);
    if (!answer) return 1168;
    *object = answer;
    ++objects_out;
    return 0;
}

extern "C" __declspec(dllexport) void QzDestroyObject(const wchar_t* name, void* object)
{
    freestanding::set_context("kelvaro.dll peer");
    // The comparison is by address: the pointer from an iproduct_info request lies at the second
    // base and would not match.
    check(same_text(name, qz::bus::product_info_object_name) &&
              object == static_cast<IQzBaseInterface*>(&the_product_info) && objects_out > 0,
          "QzDestroyObject of the object handed out, by its base interface");
    --objects_out;
}

void freestanding::peer_final_checks()
{
    set_context("kelvaro.dll peer");
    check_every_slot_called({slot_names, slot_calls, slot_count}, "called by the module:");
    check(objects_out == 0, "every object given back");
    check(the_product_info.idle(), "the plug-in stopped and uninitialised");
}
