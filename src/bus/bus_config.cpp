/*
 * Presents a bus_settings and a list of desktop names as enumerations that the caller drives. The
 * caller owns a zero-based index; a next_ call hands out the item there and steps the index by
 * one, while false marks the end and leaves index and outputs untouched. The object keeps no
 * cursor of its own, so enumerations can be restarted or interleaved. Strings go out as pointers
 * into the stored data, not as copies.
 */
#include "bus/bus_config.h"

#include <utility>

namespace quoril {

namespace {

using qz::bus::bus_endpoint;

// The text form borrows the characters of parameter, so the result must not outlive the settings
// it was read from.
config_value value_of(const std::variant<int32_t, std::string>& parameter) noexcept
{
    config_value value{};
    if (const int32_t* const integer = std::get_if<int32_t>(&parameter)) {
        value.tag = config_value::integer_tag;
        // A negative number keeps its bit pattern: -1 goes out as 4294967295.
        value.value.integer = static_cast<uint32_t>(*integer);
    } else {
        value.tag = config_value::text_tag;
        value.value.text = std::get<std::string>(parameter).c_str();
    }
    return value;
}

// The index-th entry of one form across all endpoints, as one sequence.
template <class Entry>
bool find_entry(const std::vector<bus_endpoint>& endpoints, uint64_t index, const bus_endpoint*& endpoint,
                const Entry*& entry) noexcept
{
    // With lists of 2 and 3 entries, index 3 passes the first list, becomes 1 and selects the
    // second entry of the second list.
    for (const bus_endpoint& candidate : endpoints) {
        const auto* const list = std::get_if<std::vector<Entry>>(&candidate.channel_list);
        // An endpoint holding the other form uses up no index, so each form is numbered from 0 on
        // its own.
        if (!list) continue;
        if (index < list->size()) {
            endpoint = &candidate;
            entry = &(*list)[index];
            return true;
        }
        index -= list->size();
    }
    return false;
}

}  // namespace

bus_config::bus_config(const qz::bus::bus_settings& settings, std::vector<std::wstring> desktops) noexcept
    : m_settings(&settings), m_desktops(std::move(desktops))
{
}

void* bus_config::GetInterface(const qz::interface_id* iid) noexcept
{
    if (!iid) return nullptr;
    // The same address answers all four ids and leaves as void*, so the interfaces must stay a
    // single inheritance chain.
    for (const qz::interface_id* known :
         {&qz::IID_IQzBaseInterface, &IID_ibus_config, &IID_ibus_config2, &IID_ibus_config3}) {
        if (qz::same_id(*known, *iid)) return this;
    }
    return nullptr;
}

bool bus_config::get_first_switch() noexcept { return m_settings->first_switch; }

bool bus_config::get_second_switch() noexcept { return m_settings->second_switch; }

bool bus_config::next_channel(uint64_t* index, const char** name) noexcept
{
    if (!index || *index >= m_settings->channels.size()) return false;
    if (name) *name = m_settings->channels[*index].c_str();
    ++*index;
    return true;
}

bool bus_config::next_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint, int32_t* kind,
                                       config_value* parameter) noexcept
{
    const bus_endpoint* found = nullptr;
    const qz::bus::endpoint_channel* entry = nullptr;
    if (!index || !find_entry(m_settings->endpoints, *index, found, entry)) return false;
    if (channel) *channel = entry->name.c_str();
    if (endpoint) *endpoint = found->name.c_str();
    if (kind) *kind = entry->kind;
    if (parameter) *parameter = value_of(found->parameter);
    ++*index;
    return true;
}

bool bus_config::next_owned_endpoint_channel(uint64_t* index, const char** channel, const char** endpoint,
                                             int32_t* kind, config_value* parameter, const char** target_channel,
                                             const char** owner) noexcept
{
    const bus_endpoint* found = nullptr;
    const qz::bus::owned_endpoint_channel* entry = nullptr;
    if (!index || !find_entry(m_settings->endpoints, *index, found, entry)) return false;
    if (channel) *channel = entry->name.c_str();
    if (endpoint) *endpoint = found->name.c_str();
    if (kind) *kind = entry->kind;
    if (parameter) *parameter = value_of(found->parameter);
    // An entry carries no separate target, so its name goes out both here and as channel.
    if (target_channel) *target_channel = entry->name.c_str();
    if (owner) *owner = entry->owner.c_str();
    ++*index;
    return true;
}

// These names belong to this object and die with it, whereas the strings of the other enumerations
// live as long as the settings.
bool bus_config::next_desktop(uint64_t* index, const wchar_t** name) noexcept
{
    if (!index || *index >= m_desktops.size()) return false;
    if (name) *name = m_desktops[*index].c_str();
    ++*index;
    return true;
}

}  // namespace quoril
