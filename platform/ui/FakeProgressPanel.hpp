#pragma once

#include "platform/ui/ProgressPanel.hpp"

namespace platform::ui {

// A panel that only remembers what it shows, with the user's clicks as calls. Its factory
// keeps a pointer to the panel it made last. Main thread only, like a real panel.
class FakeProgressPanel : public ProgressPanel {
public:
    FakeProgressPanel(Content content, Actions actions) : content(std::move(content)), actions_(std::move(actions)) {}

    // A factory that records, in `made`, every panel it makes.
    static Factory factory(FakeProgressPanel** made, int* count = nullptr);

    void setStatus(const std::string& text) override { content.status.text = text; }
    void setIndeterminate(bool value) override { indeterminate = value; }
    void setValue(double v) override { value = v; }
    void setAnimating(bool value) override { animating = value; }
    void setResumeHidden(bool hidden) override { content.resume.hidden = hidden; }
    void present() override {
        visible = true;
        ++presented;
    }
    void hide() override { visible = false; }

    void clickStop() { actions_.stop(); }
    void clickResume() { actions_.resume(); }
    // The close button: the panel hides when its owner agrees.
    void clickClose() {
        if (actions_.shouldClose()) hide();
    }

    Content content; // as made, then with status and resume button as changed since
    bool indeterminate = false;
    double value = 0;
    bool animating = false;
    bool visible = false;
    int presented = 0;

private:
    Actions actions_;
};

} // namespace platform::ui
