quimbly_module(platform/http USES base platform LIBS Boost::headers)
