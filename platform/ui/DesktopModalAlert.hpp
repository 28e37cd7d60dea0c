#pragma once

#include "platform/ui/ModalAlert.hpp"

namespace platform::ui {

// The desktop's alert: a modal GTK 3 message dialog. Main (GTK) thread only.
class DesktopModalAlert : public ModalAlert {
public:
    int run(const AlertRequest& request) override;
};

} // namespace platform::ui
