// The application-group defaults suite and its key names, shared by the agent and the application,
// and the (empty) defaults service class.
#pragma once

namespace UserDefaultsSuites {
constexpr const char* kAuthentication = "Q8VR2KT7MZ.com.velmora.skyvane.agent";
}

namespace UserDefaultsKeys {
constexpr const char* kUserName = "UserNameKey";
constexpr const char* kOrganizationID = "OrganizationIDKey";
constexpr const char* kPushToken = "PushTokenKey";
}

class UserDefaultsService {};
