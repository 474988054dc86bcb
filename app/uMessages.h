#pragma once
// The application's message box. Every message the program shows goes
// through AppMessageBox, so that tests can answer it instead of a person:
// they install a handler that records the request and returns the answer.

#include <functional>
#include <string>

class QWidget;

enum class TMsgIcon { Information, Question, Warning, Error };
enum class TMsgButtons { Ok, YesNo };
enum class TMsgResult { Ok, Yes, No };

struct TMessageBoxRequest {
    std::string Text;
    std::string Caption;
    TMsgIcon Icon = TMsgIcon::Information;
    TMsgButtons Buttons = TMsgButtons::Ok;
};

using TMessageBoxHandler = std::function<TMsgResult(const TMessageBoxRequest&)>;

// Installs Handler in place of the real box (an empty one restores the real
// box) and returns the one installed before. User-interface thread only.
TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler Handler);

// Shows Text (UTF-8) with Caption, modal to Parent (none: the application),
// and returns the button chosen; closing the box counts as No (or Ok).
TMsgResult AppMessageBox(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                         TMsgButtons Buttons = TMsgButtons::Ok, QWidget* Parent = nullptr);
