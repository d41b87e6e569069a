// ATM called the way a caller of the system's i386 convention calls it, by
// hand in assembly: both arguments 32-bit on the stack, pushed right to left,
// removed by the caller; esp and the callee-saved ebx, esi, edi and ebp come
// back as they were. The convention asks no more than 4-byte alignment of the
// stack, so the call is made at every 4-byte offset from 16.
#include <stddef.h>

#include <ostream>

#include <gtest/gtest.h>

#include "call_by_hand.h"
#include "support/records.h"
#include "terv_loader.h"

using namespace terv_test;

namespace {

static_assert(sizeof(void*) == 4, "the i386 convention");
// The offsets call_by_hand.S uses.
static_assert(offsetof(HAND_CALL, skew) == 0 && offsetof(HAND_CALL, ebx) == 4 &&
              offsetof(HAND_CALL, esi) == 8 && offsetof(HAND_CALL, edi) == 12 &&
              offsetof(HAND_CALL, esp_before) == 16 && offsetof(HAND_CALL, esp_after) == 20 &&
              offsetof(HAND_CALL, ebp_after) == 24 && offsetof(HAND_CALL, ebx_after) == 28 &&
              offsetof(HAND_CALL, esi_after) == 32 && offsetof(HAND_CALL, edi_after) == 36 &&
              offsetof(HAND_CALL, own_esp) == 40);

void expect_stack_and_registers_kept(const HAND_CALL& c) {
    EXPECT_EQ((c.esp_before - 8 + c.skew) % 16, 0u) << "call not made at the skew asked for";
    EXPECT_EQ(c.esp_after, c.esp_before);
    EXPECT_EQ(c.ebp_after, c.esp_before);
    EXPECT_EQ(c.ebx_after, c.ebx);
    EXPECT_EQ(c.esi_after, c.esi);
    EXPECT_EQ(c.edi_after, c.edi);
}

class ByHand : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        ASSERT_EQ(terv_load_module("TERV", 1, &module_), TERV_LOAD_OK) << terv_load_error();
        ASSERT_EQ(terv_entry_by_ordinal(module_, 1, &atm_), TERV_LOAD_OK) << terv_load_error();
    }
    void TearDown() override { terv_free_module(module_); }
    void* atm() const { return reinterpret_cast<void*>(atm_); }

    TERV_MODULE* module_ = nullptr;
    TERV_ENTRY atm_ = nullptr;
};

TEST_P(ByHand, QueryAndUpdateKeepStackAndRegisters) {
    ATM_CUSTOMER c = make_customer("", "", "29058", "", "");
    HAND_CALL q = {GetParam(), 0xB0B1B2B3u, 0x51525354u, 0xD1D2D3D4u, 0, 0, 0, 0, 0, 0, 0};
    call_by_hand(atm(), ATM_QUERY, &c, &q);
    expect_stack_and_registers_kept(q);
    EXPECT_EQ(bytes_of(c), bytes_of(initial_customer(1)));

    set_text(c.checking_balance, "1.25");
    set_text(c.savings_balance, "2.50");
    HAND_CALL u = {GetParam(), 0x0F0E0D0Cu, 0xFFFFFFFFu, 0u, 0, 0, 0, 0, 0, 0, 0};
    call_by_hand(atm(), ATM_UPDATE, &c, &u);
    expect_stack_and_registers_kept(u);
    ATM_CUSTOMER stored = query("29058", reinterpret_cast<void (*)(uint32_t, P_ATM_CUSTOMER)>(atm_));
    EXPECT_EQ(text(stored.checking_balance, 9), "1.25");
    EXPECT_EQ(text(stored.savings_balance, 9), "2.50");
}

INSTANTIATE_TEST_SUITE_P(StackSkew, ByHand, ::testing::Values(0u, 4u, 8u, 12u),
                         [](const auto& test_info) { return "skew_" + std::to_string(test_info.param); });

}  // namespace
