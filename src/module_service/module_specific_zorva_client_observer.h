#pragma once
// What a module client reports to its owner. Runs on the plug-in's callback thread.
#include <string>

#include <nlohmann/json.hpp>

#include "module_service/expected.h"
#include "module_service/module_error.h"

namespace zorva {

using json = nlohmann::json;
// The "data" of a module's answer or event, or the error it carried.
using module_result = stdext::expected<json, module_error>;

class module_specific_zorva_client_observer {
public:
    virtual void on_module_connection_changed(const std::string& module_name, bool connected) = 0;
    // event_name is without the module prefix; data always holds the decoded value.
    virtual void on_module_event(const std::string& module_name, const std::string& event_name,
                                 const module_result& data) = 0;
    virtual ~module_specific_zorva_client_observer() = default;
};

}  // namespace zorva
