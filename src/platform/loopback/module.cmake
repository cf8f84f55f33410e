quimbly_module(platform/loopback USES base platform platform/sim LIBS Boost::headers)
