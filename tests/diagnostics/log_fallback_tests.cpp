// The binding when there is no jurnix.dll: this executable is built into a
// folder of its own, without the library beside it.
#include <gtest/gtest.h>

#include <cstdint>

#include "diagnostics/log_dll.h"
#include "diagnostics/log_record.h"
#include "framework/this_module.h"
#include "framework/win32.h"

namespace {

TEST(LogFallback, UnboundBindingWritesIntoTheFallback)
{
    ASSERT_EQ(::GetModuleHandleW(L"jurnix.dll"), nullptr);
    const logging::log_dll_ref binding(qz::framework::acquire_now);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->module.get(), nullptr);
    EXPECT_EQ(binding->LogIsEnabled, nullptr);
    EXPECT_EQ(binding->LogRemoveModule, nullptr);
    ASSERT_NE(binding->LogWrite, nullptr);
    const int32_t level = 16;
    EXPECT_EQ(static_cast<uint32_t>(binding->LogWrite(0, &level, qz::framework::this_module(), L"f", L"%d", 1)),
              0x80004002u);

    {
        const logging::call_trace trace(L"tests::unbound");
        logging::write_record(logging::log_level::error, L"tests::unbound", L"formatted %d", 1);
        logging::logger_stream stream(logging::log_level::error, L"tests::unbound");
        EXPECT_FALSE(stream.enabled());
        stream << L"streamed";
    }
    EXPECT_EQ(::GetModuleHandleW(L"jurnix.dll"), nullptr);
}

}  // namespace
