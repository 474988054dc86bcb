#include "dataset/EmberStartup.h"

#include "dataset/EmberSession.h"
#include "platform/Exceptions.h"
#include "storage/ETblError.h"

#include <memory>

namespace ember {

namespace {

// What the dataset layer keeps between start-up and shut-down.
struct TEmberSessionState {
    std::unique_ptr<TEmberSessionList> sessions;
    TEmberSession* defaultSession = nullptr;  // owned by the session list
};

// Set only by start-up and shut-down.
TEmberSessionState* gSessions = nullptr;

void ReleaseSessions(TEmberSessionState& s) noexcept {
    if (!s.sessions) return;
    // The sessions go while the list is still reachable: their deactivation
    // enters the session section and leaves the list.
    try {
        s.sessions->FreeSessions();
    } catch (...) {
    }
    s.sessions.reset();
    s.defaultSession = nullptr;
}

}  // namespace

void EmberStartup() {
    if (gSessions != nullptr || emEngineStarted())
        throw rtl::Exception("EmberStartup - the engine is already started.");
    emStartEngine();
    auto state = std::make_unique<TEmberSessionState>();
    gSessions = state.get();
    try {
        state->sessions = std::make_unique<TEmberSessionList>();
        state->defaultSession = new TEmberSession(nullptr);
        state->defaultSession->SetSessionName("Default");
    } catch (...) {
        ReleaseSessions(*state);
        gSessions = nullptr;
        emStopEngine();
        throw;
    }
    state.release();
}

void EmberShutdown() noexcept {
    if (gSessions != nullptr) {
        ReleaseSessions(*gSessions);
        delete gSessions;
        gSessions = nullptr;
    }
    emStopEngine();
}

bool EmberStarted() noexcept { return gSessions != nullptr && emEngineStarted(); }

TEmberSessionList& emSessions() {
    if (gSessions == nullptr || !gSessions->sessions) throw ETblException(1077);
    return *gSessions->sessions;
}

TEmberSession* emGetDefaultSession() {
    if (gSessions == nullptr) throw ETblException(1077);
    return gSessions->defaultSession;
}

}  // namespace ember
