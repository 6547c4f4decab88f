#pragma once

#include <QString>

#include <functional>

namespace orvik::test {

// Runs `body` as a user whom file permissions stop. Root passes every permission check, so as
// root `body` runs in a forked child that hands `folder` and everything in it to the user nobody,
// lets that user reach the folder, and becomes that user before it starts; the child's failures
// fail the calling test. Any other user runs `body` here.
//
// A forked child has no thread but its own: objects that work on threads of their own are made
// inside `body`, never before it.
void asUnprivilegedUser(const QString& folder, const std::function<void()>& body);

} // namespace orvik::test
