quimbly_subsystem(platform DEPS quimbly_base PkgConfig::HTTPLIB)
