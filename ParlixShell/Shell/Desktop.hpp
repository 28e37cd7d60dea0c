#pragma once

#include "platform/accessibility/Accessibility.hpp"
#include "platform/audio/capture/AudioHardware.hpp"
#include "platform/audio/capture/CaptureSystem.hpp"
#include "platform/audio/capture/MicrophoneAccess.hpp"
#include "platform/dispatch/Queue.hpp"
#include "platform/input/InputEvents.hpp"
#include "platform/inputsources/InputSources.hpp"
#include "platform/launch/UrlOpener.hpp"
#include "platform/pasteboard/Pasteboard.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/FileChooser.hpp"
#include "platform/ui/PageWindow.hpp"
#include "platform/ui/RunningApplications.hpp"
#include "platform/ui/Screens.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/WebView.hpp"

namespace parlix {

// The desktop the application runs on: every platform interface the island and its companions
// use, and the queues their work runs on. A plain set of references; whoever builds the
// application (the program, a test rig) owns the objects and keeps them alive as long as it.
struct Desktop {
    platform::ui::Application& application;
    platform::ui::StatusBar& statusBar;
    platform::ui::WebViewFactory& webViews;
    platform::ui::PageWindowFactory& windows; // the history window
    platform::ui::Screens& screens;
    platform::ui::RunningApplications& runningApplications;
    platform::ui::FileChooser& chooser; // the folder rows
    platform::input::InputEvents& events;
    platform::accessibility::Accessibility& accessibility;
    platform::inputsources::InputSources& inputSources;
    platform::audio::capture::AudioHardware& hardware;
    platform::audio::capture::CaptureSystem& capture;
    platform::audio::capture::MicrophoneAccess& microphone;
    platform::pasteboard::Pasteboard& pasteboard;
    platform::pasteboard::KeyPoster& keys;
    platform::launch::UrlOpener& opener;
    platform::dispatch::Queue& mainQueue;        // its clock times every delay
    platform::dispatch::Queue& backgroundQueue;  // user-initiated background work of the island
    platform::dispatch::Queue& recognitionQueue; // user-initiated background work: recognition
    platform::dispatch::Queue& recoveryQueue;    // utility background work: draft recovery
};

} // namespace parlix
