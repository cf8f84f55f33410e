quimbly_module(core USES base locale platform wardrobe LIBS Boost::headers)
