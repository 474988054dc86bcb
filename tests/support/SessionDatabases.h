#pragma once
// The default session keeps the databases it opened by itself (for a file
// name, or "MEMORY" for work tables) until they are freed; a test that makes
// some frees them when it ends.

#include "dataset/EmberDatabase.h"
#include "dataset/EmberSession.h"

#include <memory>
#include <string>

namespace ember_test {

// A session of the tests' own, named when a name is given.
inline std::unique_ptr<ember::TEmberSession> NewSession(const std::string& sessionName,
                                                        rtl::TComponent* owner = nullptr) {
    std::unique_ptr<ember::TEmberSession> s(rtl::CreateComponent<ember::TEmberSession>(owner));
    if (!sessionName.empty()) s->SetSessionName(sessionName);
    return s;
}

struct SessionDatabases {
    SessionDatabases() = default;
    SessionDatabases(const SessionDatabases&) = delete;
    SessionDatabases& operator=(const SessionDatabases&) = delete;
    ~SessionDatabases() {
        ember::TEmberSession* s = ember::emGetDefaultSession();
        for (int i = s->DatabaseCount() - 1; i >= 0; --i)
            if (s->Databases(i)->Temporary()) delete s->Databases(i);
    }
};

}  // namespace ember_test
