#pragma once

#include <initializer_list>
#include <memory>
#include <string>

// Xlib's Display under its own name; kept out of the includers.
struct _XDisplay; // NOLINT(bugprone-reserved-identifier)

namespace testsupport {

// The user's keyboard and mouse on a test's X display, driven through the XTest extension on a
// connection of the test's own, which also plays another application taking grabs. Keys are
// named by their X key symbols (X11/keysym.h) or key codes, buttons by their X numbers (8 and 9
// are the side buttons). Every event is flushed at once.
class XTestInput {
public:
    explicit XTestInput(const std::string& display);
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    bool connected() const { return connection_ != nullptr; }
    _XDisplay* connection() const { return connection_.get(); }
    // The key code of a key symbol as this connection knows the keyboard mapping.
    unsigned code(unsigned long symbol) const;

    void key(unsigned long symbol, bool down) const { keyCode(code(symbol), down); }
    void keyCode(unsigned code, bool down) const;
    void button(unsigned xButton, bool down) const;
    // The keys pressed in this order, then released in the other.
    void press(std::initializer_list<unsigned long> symbols) const;

    // Tries to take the key code with exactly these core modifier bits, or the X button under
    // any modifiers, as another application would; keeps the grab when `keep`. Answered once
    // the server has taken or refused it (and let go again where not kept).
    bool grabKey(unsigned code, unsigned modifiers, bool keep) const;
    bool grabButton(unsigned xButton, bool keep) const;
    void ungrabButton(unsigned xButton) const;

private:
    struct Closer {
        void operator()(_XDisplay* connection) const;
    };
    std::unique_ptr<_XDisplay, Closer> connection_;
};

} // namespace testsupport
