quimbly_module(platform/loopback USES base platform LIBS Boost::headers)
