#pragma once
// The security engine of a benchmark run: a fresh working folder with the installation's
// configuration, a key server on loopback and the engine set up against it.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "ferrix/KeyServer.h"
#include "runtime/FileUtil.h"
#include "runtime/IniFile.h"
#include "runtime/UserPath.h"
#include "security/SecurityTool.h"

namespace benchsupport {

struct EngineWorld {
  std::string root;  // the working folder; the user data directory is root + "/data"
  std::unique_ptr<ferrix::KeyServer> server;

  // `pattern` is a mkdtemp pattern; `configDir` the installation's "config" folder.
  EngineWorld(std::string pattern, const std::string& configDir) {
    if (::mkdtemp(&pattern[0]) == nullptr) throw std::runtime_error("mkdtemp");
    root = pattern;
    FileUtil::copyDirectory(configDir, root + "/config");
    if (::chdir(root.c_str()) != 0) throw std::runtime_error("chdir");
    FileUtil::makeDirs(root + "/data");
    assign_user_path(root + "/data");
    ferrix::KeyServerOptions options;
    options.folder = root + "/server";
    server = std::make_unique<ferrix::KeyServer>(options);
    std::string error;
    if (!server->start(error)) throw std::runtime_error(error);
    SecurityTool::writeDefaultSetupIni(root + "/data/setup.ini");
    {
      IniFile ini(root + "/data/setup.ini");
      ini.setValue("setup", "m_IBCAddress", server->address());
      ini.save();
    }
    if (SecurityTool::init_engine() != 0) throw std::runtime_error("init_engine");
  }

  // Registers the identity and downloads its key.
  void enrol(const std::string& identity, const std::string& pin) {
    SecurityTool::registerMailId(identity, pin);
    SecurityTool::activeAndDownloadEx(server->lastCode(identity));
  }
};

}  // namespace benchsupport
