/*
 * Test double for ReceiverActions that logs calls as strings and carries nothing out. The two
 * settings are also stored, so code that reads a choice back after making it sees the new value.
 */
#pragma once

#include <string>
#include <vector>

#include "shell/logic/views.h"

namespace lecternix::test {

// Records the name of every action it receives, in order.
class RecordingActions : public ReceiverActions {
public:
    void promptAccessibility() override { calls.push_back("promptAccessibility"); }
    void modeChanged() override { calls.push_back("modeChanged"); }
    void copyPairingLink() override { calls.push_back("copyPairingLink"); }
    void createCloudRoom() override { calls.push_back("createCloudRoom"); }
    void joinEnteredPin() override { calls.push_back("joinEnteredPin"); }
    void showPairingWindow() override { calls.push_back("showPairingWindow"); }
    void testNextSlide() override { calls.push_back("testNextSlide"); }
    void testPrevSlide() override { calls.push_back("testPrevSlide"); }
    void testBlackout() override { calls.push_back("testBlackout"); }
    void showKeyboardHelp() override { calls.push_back("showKeyboardHelp"); }
    void editCloudRelay() override { calls.push_back("editCloudRelay"); }
    // Logs the profile's name after a space, so tests can check which one was chosen as well as
    // that a choice was made.
    void selectKeyProfile(KeyProfile profile) override {
        calls.push_back("selectKeyProfile " + std::string(keyProfileName(profile)));
        profile_ = profile;
    }
    // Reading a setting adds nothing to calls, so the log holds requests only.
    KeyProfile activeKeyProfile() const override { return profile_; }
    // Passing true logs "showSlideNumberOnCloudPhones on", and false ends in "off".
    void showSlideNumberOnCloudPhones(bool shown) override {
        calls.push_back(std::string("showSlideNumberOnCloudPhones ") + (shown ? "on" : "off"));
        slideNumberShown_ = shown;
    }
    bool slideNumberShownOnCloudPhones() const override { return slideNumberShown_; }

    std::vector<std::string> calls;

private:
    KeyProfile profile_ = KeyProfile::Arrows;
    bool slideNumberShown_ = false;
};

}  // namespace lecternix::test
